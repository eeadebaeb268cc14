#include "p2p/client/handler/proxy/generic/generic_proxy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/io/reader.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/common/errors/http_errors.h"
#include "p2p/common/packagetype/packagetype.h"
#include "platform/http/recorder.h"

namespace p2p::client::handler::proxy::generic {
namespace {

namespace authentication = p2p::common::authentication;
namespace errors = p2p::common::errors;
namespace send = peer::download::send;
namespace appender = access_client::traceid_appender;
using commons::http::header::Header;
using p2p::client::config::ClientConfigBuilder;

// Depotry behind the relay, seen through the reverse proxy: every request kept, 200 "relayed".
class RelayedDepotry final : public authentication::Client {
 public:
  struct Seen {
    std::string method, body, target;
  };
  authentication::DepotryReply DoRequest(const commons::Context&, std::string_view method,
                                         std::string body, const Header&,
                                         std::string_view target) override {
    std::lock_guard lock(mu);
    seen.push_back({std::string(method), std::move(body), std::string(target)});
    return {.body = "relayed", .status = 200};
  }
  std::mutex mu;
  std::vector<Seen> seen;
};

class ScriptedTokens final : public authentication::PeerAuthService {
 public:
  commons::Result<authentication::PathToken> GenerateTokenForFilePath(
      const commons::Context&, std::string_view path, std::string_view authorization) override {
    asked.emplace_back(std::string(path), std::string(authorization));
    return answer;
  }
  commons::Result<authentication::PathToken> GenerateTokenForBlob(const commons::Context&,
                                                                  std::string_view,
                                                                  std::string_view,
                                                                  std::string_view) override {
    return commons::Unexpected(commons::Errorf("not used"));
  }
  commons::Status AssertDownloadPathMatchToken(const commons::Context&, std::string_view) override {
    return {};
  }
  commons::Status AssertPeerSystemToken(const commons::Context&, std::string_view) override {
    return {};
  }
  std::vector<std::pair<std::string, std::string>> asked;
  commons::Result<authentication::PathToken> answer =
      authentication::PathToken{.token = "tok", .path = "generic-local/a.bin"};
};

class ScriptedSend final : public send::Service {
 public:
  struct Call {
    std::string clientAddress, path, target;
    bool reportTraffic = false;
    appender::Metadata outgoing;
    std::string packageType;
  };
  commons::Status DownloadFromPeersAndSendToClient(const commons::Context& ctx,
                                                   const std::string& clientAddress,
                                                   const std::string& path,
                                                   const std::string& target,
                                                   send::SendContentFunc sink,
                                                   bool reportTraffic) override {
    auto nil = commons::log::NilLogger();
    calls.push_back({clientAddress, path, target, reportTraffic, appender::OutgoingMetadata(ctx),
                     p2p::common::packagetype::FromContext(ctx, *nil)});
    for (const auto& piece : pieces) {
      if (auto s = sink(peer::download::clients::PieceData::FromString(piece), size); !s) return s;
    }
    if (failure) return commons::Unexpected(*failure);
    return {};
  }
  std::vector<Call> calls;
  std::vector<std::string> pieces;
  int64_t size = 0;
  std::optional<commons::Error> failure;
};

class StaticSystemToken final : public key::Service {
 public:
  commons::Context AttachTokenToContext(const commons::Context& ctx) const override {
    return appender::AppendToOutgoingContext(ctx, "system-auth", "peer-token");
  }
  void Close(const commons::Context&) override {}
  void JoinDaemon(const commons::Context&, const commons::Channel<int>&) override {}
};

TEST(GenericProxyFilePathTest, SanitisedWithoutOneLeadingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"/generic-local/a b.txt", "generic-local/a-b.txt"},
      {"//generic-local//dir/./x.bin", "generic-local/dir/x.bin"},
      {"/a/../b+1.0.jar", "a/b-1.0.jar"},
      {"/", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FilePath(in), want) << in;
}

class GenericProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configService_ = config::NewService(
        bearer_, ClientConfigBuilder()
                     .Http(true)
                     .SelfHttpAddress("10.0.0.5:8089")
                     .DepotryUrl("http://10.0.0.9:8082/depotry/")
                     .Build());
    proxy_ = NewGenericProxy(configService_, send_, tokens_, bearer_.logger,
                             reverse::NewReverseProxy(bearer_.logger, depotry_, configService_),
                             std::make_shared<StaticSystemToken>());
  }

  std::unique_ptr<platform::http::ResponseRecorder> Run(const std::string& method, const std::string& file,
                                       Header headers = {}, std::string body = "") {
    auto request = platform::http::Request::New(
        method, "/api/v1/peer/download" + file + "?q=1", std::move(headers),
        std::make_unique<commons::io::StringReader>(std::move(body)));
    EXPECT_TRUE(request) << request.error().message();
    request->SetParams({{"filename", file}});
    request->SetRemote("192.0.2.7", 4242);
    auto recorder = std::make_unique<platform::http::ResponseRecorder>();
    p2p::common::handler::CastContext({GenericProxyHandler(proxy_)})(*request, *recorder);
    return recorder;
  }

  config::testutil::RecordingBearer bearer_;
  config::ServicePtr configService_;
  std::shared_ptr<RelayedDepotry> depotry_ = std::make_shared<RelayedDepotry>();
  std::shared_ptr<ScriptedTokens> tokens_ = std::make_shared<ScriptedTokens>();
  std::shared_ptr<ScriptedSend> send_ = std::make_shared<ScriptedSend>();
  GenericProxyPtr proxy_;
};

TEST_F(GenericProxyTest, AGetIsDownloadedWithTheTokensAndTheWholeLength) {
  send_->pieces = {"abc", "de"};
  send_->size = 5;
  Header headers;
  headers.Add("Authorization", "Basic cjpz");
  auto recorder = Run("GET", "/generic-local/a.bin", headers);

  ASSERT_EQ(tokens_->asked.size(), 1u);
  EXPECT_EQ(tokens_->asked[0], std::make_pair(std::string("generic-local/a.bin"),
                                              std::string("Basic cjpz")));
  ASSERT_EQ(send_->calls.size(), 1u);
  const auto& call = send_->calls[0];
  EXPECT_EQ(call.path, "generic-local/a.bin");
  EXPECT_EQ(call.target, "");
  EXPECT_TRUE(call.reportTraffic);
  EXPECT_EQ(call.clientAddress, "192.0.2.7:4242");
  EXPECT_EQ(call.packageType, "Generic");
  const appender::Metadata expected = {{"user-auth", "tok"}, {"system-auth", "peer-token"}};
  EXPECT_EQ(call.outgoing, expected);
  EXPECT_EQ(recorder->StatusCode(), 200);
  EXPECT_EQ(recorder->SentHeaders().Get("Content-Length"), "5");
  EXPECT_EQ(recorder->SentHeaders().Get("Content-Type"), "");
  EXPECT_EQ(recorder->Body(), "abcde");
  EXPECT_TRUE(depotry_->seen.empty());

  // Without Authorization the token is asked with "".
  send_->pieces.clear();
  Run("GET", "/generic-local/a.bin");
  EXPECT_EQ(tokens_->asked.back().second, "");
}

TEST_F(GenericProxyTest, TokenOutcomes) {
  struct Case {
    const char* name;
    commons::Result<authentication::PathToken> answer;
    int status;
    bool passedThrough;
  };
  auto refusal = [](commons::Error (*kind)(const commons::Error&)) {
    return commons::Result<authentication::PathToken>(
        commons::Unexpected(kind(commons::Errorf("token creation failed"))));
  };
  const Case cases[] = {
      {"not found: Depotry serves it", refusal(errors::NotFoundError), 200, true},
      {"unauthorized", refusal(errors::UnauthorizedError), 401, false},
      {"bad request", refusal(errors::BadRequestError), 400, false},
      {"anything else", refusal(errors::InternalServerError), 500, false},
      {"relay down",
       commons::Unexpected(commons::Errorf(commons::kinds::kUnavailable, "down")), 500, false},
      // Tracker and peers know only sanitised names: such a token never matches.
      {"token path the sanitiser changes",
       authentication::PathToken{.token = "t", .path = "generic-local/a+1.bin"}, 200, true},
      {"empty token path", authentication::PathToken{.token = "t", .path = ""}, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    depotry_->seen.clear();
    send_->calls.clear();
    tokens_->answer = c.answer;
    auto recorder = Run("GET", "/generic-local/a 1.bin");
    EXPECT_EQ(recorder->StatusCode(), c.status);
    EXPECT_TRUE(send_->calls.empty());
    if (c.passedThrough) {
      ASSERT_EQ(depotry_->seen.size(), 1u);
      EXPECT_EQ(depotry_->seen[0].method, "GET");
      EXPECT_EQ(depotry_->seen[0].target, "/depotry/generic-local/a-1.bin");
      EXPECT_EQ(recorder->Body(), "relayed");
    } else {
      EXPECT_TRUE(depotry_->seen.empty());
      EXPECT_EQ(recorder->Body(), "");
    }
  }
}

TEST_F(GenericProxyTest, OtherMethodsArePassedThroughWithoutAToken) {
  for (const char* method : {"PUT", "HEAD", "DELETE", "get"}) {
    SCOPED_TRACE(method);
    depotry_->seen.clear();
    Run(method, "/generic-local/dir/x.bin", {}, "body of " + std::string(method));
    ASSERT_EQ(depotry_->seen.size(), 1u);
    EXPECT_EQ(depotry_->seen[0].method, method);
    EXPECT_EQ(depotry_->seen[0].target, "/depotry/generic-local/dir/x.bin");
    EXPECT_EQ(depotry_->seen[0].body, "body of " + std::string(method));
  }
  EXPECT_TRUE(tokens_->asked.empty());
  EXPECT_TRUE(send_->calls.empty());
}

TEST_F(GenericProxyTest, ADownloadThatFailsBeforeAnyByteIsABare500) {
  send_->size = 5;
  send_->failure = commons::Errorf("error while downloading file x for client y: no peers");
  auto recorder = Run("GET", "/generic-local/a.bin");
  EXPECT_EQ(recorder->StatusCode(), 500);
  EXPECT_EQ(recorder->Body(), "");
  EXPECT_EQ(recorder->SentHeaders().Get("Content-Length"), "");

  // An unusable Depotry URL fails the pass-through with the proxy's own 500.
  configService_ =
      config::NewService(bearer_, ClientConfigBuilder().Http(true).DepotryUrl("http://[x").Build());
  proxy_ = NewGenericProxy(configService_, send_, tokens_, bearer_.logger,
                           reverse::NewReverseProxy(bearer_.logger, depotry_, configService_),
                           std::make_shared<StaticSystemToken>());
  auto bad = Run("PUT", "/generic-local/a.bin");
  EXPECT_EQ(bad->StatusCode(), 500);
  EXPECT_TRUE(depotry_->seen.empty());
  EXPECT_EQ(bearer_.logger
                ->Find(commons::log::Level::kError,
                       "error when proxy generic request failed parsing proxy target")
                .size(),
            1u);
}

}  // namespace
}  // namespace p2p::client::handler::proxy::generic
