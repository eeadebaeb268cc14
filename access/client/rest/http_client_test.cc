#include "access/client/rest/http_client.h"

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/client/testing/scripted_server_testutil.h"
#include "commons/io/reader.h"
#include "platform/curl/testing/servers.h"

namespace access_client::rest {
namespace {

using ::access_client::testing::ScriptedServer;
using ::access_client::testing::SeenRequest;
using ::platform::curl::testing::LoopbackServer;
using ::platform::curl::testing::Seen;
using ::platform::curl::testing::TlsServer;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Header = commons::http::header::Header;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetHttpClientsForTest(); }
  void TearDown() override { ResetHttpClientsForTest(); }
};

std::string BodyOf(HttpResult& result) {
  auto text = commons::io::ReadAll(*result.Response->body);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

TEST_F(HttpClientTest, StatusesFrom400AreErrorsThatStillHandBackTheReply) {
  for (int status : {200, 204, 399, 400, 404, 503}) {
    ScriptedServer server(ScriptedServer::Reply(status, status == 204 ? "" : "the body"));
    const std::string url = server.Url("/api/v1/thing");
    auto sent = HttpClient()->Build()->Get(url, {});
    ASSERT_TRUE(sent.Response) << status;
    EXPECT_EQ(sent.Response->status, status);
    EXPECT_EQ(BodyOf(sent), status == 204 ? "" : "the body") << status;
    if (status < 400) {
      EXPECT_FALSE(sent.Err) << status << ": " << sent.Err->message();
      continue;
    }
    ASSERT_TRUE(sent.Err) << status;
    EXPECT_EQ(sent.Err->message(),
              "Failed to access :" + url + " return status code : " + std::to_string(status));
    EXPECT_EQ(StatusCodeOf(commons::Errorf("ping: %w", *sent.Err)), status);
  }
}

TEST_F(HttpClientTest, RequestsCarryCanonicalNamesTheirContentTypeAndBasicAuthOnly) {
  LoopbackServer server([](int fd, const Seen&) {
    LoopbackServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  Header headers;
  headers.Add("uber-trace-id", "t1");
  headers.Add("x-REQUEST-id", "r1");
  Header typed = headers;
  typed.Add("content-type", "application/x-from-map");
  auto plain = HttpClient()->Build();
  auto withUser = HttpClient()->User("u").Password("p").Build();
  auto passOnly = HttpClient()->Password("secret").Build();

  struct Case {
    std::string name;
    std::function<HttpResult()> send;
    std::string requestLine;
    std::vector<std::string> lines;
    std::string body;
  };
  const std::string url = server.Url("/r");
  std::vector<Case> cases = {
      {"get",
       [&] { return plain->Get(url, headers); },
       "GET /r HTTP/1.1",
       {"Content-Type: application/json"},
       ""},
      {"delete ignores its type",
       [&] { return plain->Delete(url, "text/plain", headers); },
       "DELETE /r HTTP/1.1",
       {"Content-Type: application/json"},
       ""},
      {"head",
       [&] { return plain->Head(url, headers); },
       "HEAD /r HTTP/1.1",
       {"Content-Type: application/json"},
       ""},
      {"post",
       [&] { return plain->Post(url, "text/plain", "hello", headers); },
       "POST /r HTTP/1.1",
       {"Content-Type: text/plain", "Content-Length: 5"},
       "hello"},
      {"the map's type wins",
       [&] { return plain->Put(url, "text/plain", "{}", typed); },
       "PUT /r HTTP/1.1",
       {"Content-Type: application/x-from-map"},
       "{}"},
      {"patch with a user",
       [&] { return withUser->Patch(url, "application/json", "", headers); },
       "PATCH /r HTTP/1.1",
       {"Authorization: Basic dTpw", "Content-Length: 0"},
       ""},
      {"password alone",
       [&] { return passOnly->Get(url, headers); },
       "GET /r HTTP/1.1",
       {"Authorization: Basic OnNlY3JldA=="},
       ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto sent = c.send();
    ASSERT_FALSE(sent.Err) << c.name << ": " << sent.Err->message();
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), i + 1) << c.name;
    const std::string& head = seen.back().head;
    EXPECT_TRUE(head.starts_with(c.requestLine + "\r\n")) << c.name << ":\n" << head;
    for (const std::string& line :
         {std::string("Uber-Trace-Id: t1"), std::string("X-Request-Id: r1"),
          std::string("Connection: close")}) {
      EXPECT_THAT(head, HasSubstr("\r\n" + line + "\r\n")) << c.name;
    }
    for (const std::string& line : c.lines) {
      EXPECT_THAT(head, HasSubstr("\r\n" + line + "\r\n")) << c.name;
    }
    if (c.lines.empty() || !c.lines[0].starts_with("Authorization")) {
      EXPECT_THAT(head, Not(HasSubstr("Authorization"))) << c.name;
    }
    EXPECT_EQ(seen.back().body, c.body) << c.name;
  }
}

TEST_F(HttpClientTest, EveryRequestOpensAConnectionOfItsOwn) {
  ScriptedServer server(ScriptedServer::Reply(200, "ok"));
  auto client = HttpClient()->Build();
  for (int i = 0; i < 3; ++i) {
    auto sent = client->Get(server.Url("/again"), {});
    ASSERT_FALSE(sent.Err) << sent.Err->message();
  }
  std::set<uint16_t> ports;
  for (const SeenRequest& seen : server.Requests()) ports.insert(seen.remote_port);
  EXPECT_EQ(ports.size(), 3u);
}

TEST_F(HttpClientTest, RedirectsAreFollowedWithoutCredentialsToAnotherOrigin) {
  ScriptedServer target(ScriptedServer::Reply(200, "landed"));
  ScriptedServer first(
      [&](const SeenRequest&, platform::http::Request&, platform::http::ResponseWriter& w) {
        w.Headers().Set("Location", target.Url("/landing"));
        w.SetStatus(302);
        (void)w.Write("");
      });
  auto sent = HttpClient()->User("admin").Password("pw").Build()->Get(first.Url("/start"), {});
  ASSERT_FALSE(sent.Err) << sent.Err->message();
  EXPECT_EQ(BodyOf(sent), "landed");
  ASSERT_EQ(first.Requests().size(), 1u);
  EXPECT_FALSE(first.Requests()[0].headers.Get("Authorization").empty());
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_EQ(target.Requests()[0].target, "/landing");
  EXPECT_EQ(target.Requests()[0].headers.Get("Authorization"), "");
}

TEST_F(HttpClientTest, GetWithCancelEndsWhenItsSignalFires) {
  std::promise<void> arrived;
  ScriptedServer server(
      [&](const SeenRequest&, platform::http::Request& r, platform::http::ResponseWriter&) {
        arrived.set_value();
        (void)r.Ctx().SleepFor(60s);  // until the server shuts down
      });
  auto [signal, cancel] = commons::WithCancel(commons::Context::Background());
  HttpResult sent;
  std::thread caller([&, signal = signal] {
    sent = HttpClient()->Build()->GetWithCancel(server.Url("/slow"), {}, signal);
  });
  arrived.get_future().wait();
  cancel();
  caller.join();
  ASSERT_TRUE(sent.Err);
  EXPECT_FALSE(sent.Response);
  EXPECT_EQ(sent.Err->code(), commons::Code::kCancelled) << sent.Err->message();
}

// The body stops (or keeps trickling) after the head; the stall bound is 1 s.
TEST_F(HttpClientTest, ABodyThatStopsMovingFailsOneThatTricklesCompletes) {
  SetTransportLimitsForTest({.stall = 1s});
  for (bool stalls : {true, false}) {
    ScriptedServer server([stalls](const SeenRequest&, platform::http::Request& r,
                                   platform::http::ResponseWriter& w) {
      (void)w.WriteHeader(200);
      (void)w.WriteChunk("part");
      (void)w.Flush();
      if (stalls) {
        (void)r.Ctx().SleepFor(60s);
        return;
      }
      for (int i = 0; i < 8; ++i) {
        (void)r.Ctx().SleepFor(300ms);
        (void)w.WriteChunk(".");
        (void)w.Flush();
      }
    });
    auto sent = HttpClient()->Build()->Get(server.Url("/body"), {});
    ASSERT_FALSE(sent.Err) << sent.Err->message();
    auto body = commons::io::ReadAll(*sent.Response->body);
    if (stalls) {
      ASSERT_FALSE(body);
      EXPECT_TRUE(body.error().Is(platform::curl::kStalled)) << body.error().message();
    } else {
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(*body, "part........");
    }
  }
}

TEST_F(HttpClientTest, AReplyHeadThatNeverComesEndsAtTheHeaderTimeout) {
  SetTransportLimitsForTest({.stall = 300s, .response_header = 1s});
  ScriptedServer server([](const SeenRequest&, platform::http::Request& r,
                           platform::http::ResponseWriter&) { (void)r.Ctx().SleepFor(60s); });
  auto sent = HttpClient()->Build()->Post(server.Url("/quiet"), "application/json", "{}", {});
  ASSERT_TRUE(sent.Err);
  EXPECT_FALSE(sent.Response);
  EXPECT_THAT(sent.Err->message(), HasSubstr("timeout awaiting response headers"));
}

TEST_F(HttpClientTest, ATlsHandshakeThatNeverEndsFailsAtTheConnectLimit) {
  SetTransportLimitsForTest({.tls_handshake = 1s});
  LoopbackServer silent(
      [](int fd, const Seen&) {
        char buf[512];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
      },
      /*raw=*/true);
  auto sent = HttpClient()->CustomDialTimeout(1).Build()->Get(
      "https://127.0.0.1:" + std::to_string(silent.port()) + "/", {});
  ASSERT_TRUE(sent.Err);
  EXPECT_FALSE(sent.Response);
  EXPECT_EQ(sent.Err->code(), commons::Code::kDeadlineExceeded) << sent.Err->message();
}

TEST_F(HttpClientTest, AVerifyingBuildNeverGetsAClientThatSkipsTheCheck) {
  TlsServer server;
  for (bool insecureFirst : {true, false}) {
    ResetHttpClientsForTest();
    HTTPClientPtr insecure;
    HTTPClientPtr verifying;
    if (insecureFirst) {
      insecure = HttpClient()->SetInsecure(true).Build();
      verifying = HttpClient()->SetInsecure(false).Build();
    } else {
      verifying = HttpClient()->Build();
      insecure = HttpClient()->SetInsecure(true).Build();
    }
    auto refused = verifying->Get(server.Url("/v"), {});
    EXPECT_TRUE(refused.Err) << insecureFirst;
    EXPECT_FALSE(refused.Response) << insecureFirst;

    // An insecure build skips the check only when its process-wide client was made insecure.
    auto skipping = insecure->Get(server.Url("/i"), {});
    if (insecureFirst) {
      ASSERT_FALSE(skipping.Err) << skipping.Err->message();
      EXPECT_EQ(BodyOf(skipping), "secure");
    } else {
      EXPECT_TRUE(skipping.Err);
    }
  }
  EXPECT_EQ(server.handshakes(), 1);
}

TEST_F(HttpClientTest, NoProxyAddressFromTheSettingsFailsTheBuiltClientNotTheProcess) {
  ScriptedServer server(ScriptedServer::Reply(200, "direct"));
  for (std::string host : {"", "user@127.0.0.1", "host/path"}) {
    ProxyConfig config;
    config.Host = host;
    config.Port = 3128;
    ResetHttpClientsForTest();
    SetProxyConfig([config] { return std::make_pair(true, config); });
    auto sent = HttpClient()->Proxy(true).Build()->Get(server.Url("/p"), {});
    ASSERT_TRUE(sent.Err) << host;
    EXPECT_FALSE(sent.Response) << host;
    EXPECT_THAT(sent.Err->message(), HasSubstr("cannot form a proxy address")) << host;
  }
  // Nothing went out, and a build without the proxy still works.
  EXPECT_TRUE(server.Requests().empty());
  auto direct = HttpClient()->Build()->Get(server.Url("/d"), {});
  ASSERT_FALSE(direct.Err) << direct.Err->message();
  EXPECT_EQ(BodyOf(direct), "direct");
}

}  // namespace
}  // namespace access_client::rest
