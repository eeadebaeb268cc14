#include "p2p/client/handler/proxy/reverse/reverse_proxy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "commons/io/reader.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "platform/http/recorder.h"

namespace p2p::client::handler::proxy::reverse {
namespace {

namespace authentication = p2p::common::authentication;
using commons::http::header::Header;
using p2p::client::config::ClientConfigBuilder;
using p2p::common::handler::InternalContext;

// Keeps each relayed request and answers with the scripted reply.
class ScriptedDepotry final : public authentication::Client {
 public:
  struct Seen {
    std::string method, body, target;
    Header headers;
  };
  authentication::DepotryReply DoRequest(const commons::Context&, std::string_view method,
                                         std::string body, const Header& headers,
                                         std::string_view target) override {
    std::lock_guard lock(mu);
    seen.push_back({std::string(method), std::move(body), std::string(target), headers});
    return reply;
  }
  std::mutex mu;
  std::vector<Seen> seen;
  authentication::DepotryReply reply;
};

config::ClientConfigPtr ProxyConfig(bool http, std::string self = "10.0.0.5:8089") {
  return ClientConfigBuilder()
      .Http(http)
      .SelfHttpAddress(std::move(self))
      .DepotryUrl("https://10.0.0.9:8082/depotry")
      .Build();
}

TEST(ReverseProxyAddressTest, OverrideBaseTakesTheFrontsSchemeWhenTheAddressNamesNone) {
  struct Case {
    bool http;
    const char* self;
    const char* want;
  };
  const Case cases[] = {
      {true, "10.0.0.5:8089", "http://10.0.0.5:8089"},
      {false, "10.0.0.5:8089", "https://10.0.0.5:8089"},
      {false, "http://10.0.0.5:8089", "http://10.0.0.5:8089"},
      {true, "https://peer.example:1", "https://peer.example:1"},
      {false, "httpd-01:8089", "httpd-01:8089"},  // AppendHttp's reading, kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OverrideBaseUrl(*ProxyConfig(c.http, c.self)), c.want) << c.self << " " << c.http;
  }
}

TEST(ReverseProxyAddressTest, LocationsOfDepotryAndThePeerMoveToThePeer) {
  struct Case {
    bool http;
    const char* self;
    const char* location;
    const char* want;
  };
  const Case cases[] = {
      {false, "10.0.0.5:8089", "/x/y", "//10.0.0.5:8089/x/y"},
      {true, "10.0.0.5:8089", "/x/y?a=1#f", "//10.0.0.5:8089/x/y?a=1#f"},
      {false, "10.0.0.5:8089", "x/y", "//10.0.0.5:8089/x/y"},
      // Depotry's host: the peer's host, the front's scheme.
      {false, "http://10.0.0.5:8089", "https://10.0.0.9:8082/x", "https://10.0.0.5:8089/x"},
      {false, "10.0.0.5:8089", "http://10.0.0.9:8082/x?q", "https://10.0.0.5:8089/x?q"},
      {true, "10.0.0.5:8089", "https://10.0.0.9:8082/x", "http://10.0.0.5:8089/x"},
      {true, "10.0.0.5:8089", "HTTPS://10.0.0.9:8082/x", "http://10.0.0.5:8089/x"},
      // The override base's host (Depotry built it from the header): the front's scheme.
      {false, "10.0.0.5:8089", "http://10.0.0.5:8089/v2/token", "https://10.0.0.5:8089/v2/token"},
      // Other hosts, or Depotry's host on another port, are left alone.
      {false, "10.0.0.5:8089", "https://storage.example/b?sig=1", "https://storage.example/b?sig=1"},
      {false, "10.0.0.5:8089", "https://10.0.0.9:9999/x", "https://10.0.0.9:9999/x"},
      {false, "10.0.0.5:8089", "//cdn.example/x", "//cdn.example/x"},
  };
  for (const Case& c : cases) {
    auto got = RewriteLocation(c.location, *ProxyConfig(c.http, c.self));
    ASSERT_TRUE(got) << c.location << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.location << " (self " << c.self << ", http " << c.http << ")";
  }
  EXPECT_FALSE(RewriteLocation("http://[bad/x", *ProxyConfig(false)));
  EXPECT_FALSE(RewriteLocation("/a b", *ProxyConfig(false)));
}

class ReverseProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configService_ = config::NewService(bearer_, ProxyConfig(true));
    proxy_ = NewReverseProxy(bearer_.logger, depotry_, configService_);
  }

  // Runs `handler` for one request through an InternalContext, as the front does.
  std::unique_ptr<platform::http::ResponseRecorder> Run(const std::string& method, const std::string& target,
                                       Header headers, std::string body,
                                       const p2p::common::handler::InternalHandler& handler) {
    auto request = platform::http::Request::New(
        method, target, std::move(headers),
        std::make_unique<commons::io::StringReader>(std::move(body)));
    EXPECT_TRUE(request) << request.error().message();
    auto recorder = std::make_unique<platform::http::ResponseRecorder>();
    p2p::common::handler::CastContext({handler})(*request, *recorder);
    return recorder;
  }

  config::testutil::RecordingBearer bearer_;
  std::shared_ptr<ScriptedDepotry> depotry_ = std::make_shared<ScriptedDepotry>();
  config::ServicePtr configService_;
  ReverseProxyPtr proxy_;
};

TEST_F(ReverseProxyTest, RelaysTheRequestAndCopiesTheAnswer) {
  depotry_->reply.status = 302;
  depotry_->reply.body = "moved";
  depotry_->reply.headers.Add("location", "/x/y");
  depotry_->reply.headers.Add("Set-Cookie", "a=1");
  depotry_->reply.headers.Add("Set-Cookie", "b=2");
  depotry_->reply.headers.Add("x-depotry-id", "n1");
  Header headers;
  headers.Add(kOverrideBaseUrlHeader, "https://evil.example");
  headers.Add("Accept", "*/*");
  auto recorder = Run("PUT", "/depotry/libs/a%20b.bin?x=1&y=2", headers, "payload",
                      [&](InternalContext& c) { proxy_->ProxyRequest(c); });

  ASSERT_EQ(depotry_->seen.size(), 1u);
  const auto& seen = depotry_->seen[0];
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/depotry/libs/a%20b.bin?x=1&y=2");
  EXPECT_EQ(seen.body, "payload");
  EXPECT_EQ(seen.headers.Values(kOverrideBaseUrlHeader),
            std::vector<std::string>{"http://10.0.0.5:8089"});
  EXPECT_EQ(seen.headers.Get("Accept"), "*/*");

  EXPECT_EQ(recorder->StatusCode(), 302);
  EXPECT_EQ(recorder->Body(), "moved");
  Header sent = recorder->SentHeaders();
  EXPECT_EQ(sent.Values("Location"), std::vector<std::string>{"//10.0.0.5:8089/x/y"});
  EXPECT_EQ(sent.Values("Set-Cookie"), std::vector<std::string>{"a=1"});
  EXPECT_EQ(sent.Get("X-Depotry-Id"), "n1");

  // Another target: nothing of the request's own target or query.
  Run("GET", "/api/v1/peer/download/libs/a.bin?x=1", {}, "",
      [&](InternalContext& c) { proxy_->ProxyRequestTo(c, "/depotry/libs/a.bin"); });
  ASSERT_EQ(depotry_->seen.size(), 2u);
  EXPECT_EQ(depotry_->seen[1].target, "/depotry/libs/a.bin");
}

TEST_F(ReverseProxyTest, OwnFailuresAreBare500s) {
  struct Case {
    const char* name;
    authentication::DepotryReply reply;
    const char* log;
  };
  authentication::DepotryReply badLocation{.body = "x", .status = 301};
  badLocation.headers.Add("Location", "http://[bad");
  badLocation.headers.Add("X-Other", "1");
  const Case cases[] = {
      {"relay fails",
       {.error = commons::Errorf(commons::kinds::kUnavailable, "tracker gone"), .status = 500},
       "Failed to request tracker gone"},
      {"location does not parse", badLocation, "Unable to parse location"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bearer_.logger->Clear();
    depotry_->reply = c.reply;
    auto recorder =
        Run("GET", "/x", {}, "", [&](InternalContext& ctx) { proxy_->ProxyRequest(ctx); });
    EXPECT_EQ(recorder->StatusCode(), 500);
    EXPECT_EQ(recorder->Body(), "");
    EXPECT_EQ(recorder->SentHeaders().Get("X-Other"), "");
    EXPECT_EQ(recorder->SentHeaders().Get("Location"), "");
    EXPECT_EQ(bearer_.logger->Find(commons::log::Level::kError, c.log).size(), 1u);
  }

  // A relay failure through DoRequest: the error and 500, nothing of what came with it.
  depotry_->reply = {.body = "partial",
                     .error = commons::Errorf("broken"),
                     .status = 502};
  depotry_->reply.headers.Add("X-Partial", "1");
  Header headers;
  auto reply = proxy_->DoRequest(commons::Context::Background(), "GET", "", headers, "/x");
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(reply.headers.empty());
  EXPECT_EQ(headers.Get(kOverrideBaseUrlHeader), "http://10.0.0.5:8089");
}

}  // namespace
}  // namespace p2p::client::handler::proxy::reverse
