#include "p2p/client/application/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/client/application/exit_status.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/testing/fake_tracker.h"
#include "platform/http/testing/client.h"

namespace p2p::client::application {
namespace {

using p2p::client::config::ClientConfigBuilder;
using p2p::common::handler::InternalContext;
using platform::http::testing::CurlRun;
using platform::http::testing::RawConn;
using platform::http::testing::RunCurl;

constexpr size_t kMiB = 1024 * 1024;
constexpr auto kFrontPatience = std::chrono::seconds(30);

// Writes `total` bytes in 2 MiB steps from a thread of its own while the handler waits, with the
// length announced; stops early after `fail_after` bytes.
void StreamFromAnotherThread(InternalContext& c, size_t total, size_t fail_after) {
  auto& w = c.ResponseWriter();
  w.Headers().Set("Content-Length", std::to_string(total));
  std::thread sink([&w, total, fail_after] {
    if (!w.WriteHeader(200)) return;
    const std::string step(2 * kMiB, 'p');
    for (size_t sent = 0; sent < total && sent < fail_after; sent += step.size()) {
      if (!w.WriteChunk(std::string_view(step).substr(0, std::min(step.size(), total - sent)))) {
        return;
      }
    }
    (void)w.Flush();
  });
  sink.join();
}

// Test handlers in the slots that later parts fill.
p2p::client::application::HttpFrontHandlers TestHandlers() {
  HttpFrontHandlers handlers;
  handlers.generic_proxy = [](InternalContext& c) {
    const std::string file = c.Param("filename");
    if (file == "/boom") throw std::runtime_error("the handler broke");
    if (file == "/stream/full") return StreamFromAnotherThread(c, 64 * kMiB, 64 * kMiB);
    if (file == "/stream/fail") return StreamFromAnotherThread(c, 64 * kMiB, 10 * kMiB);
    (void)c.ResponseWriter().Write("file=" + file);
  };
  handlers.release_bundle_latest = [](InternalContext& c) {
    (void)c.ResponseWriter().Write("image=" + c.Param("image"));
  };
  return handlers;
}

class HttpFrontTest : public ::testing::Test {
 protected:
  struct Setup {
    bool http = true;
    bool profiling = false;
    HttpFrontHandlers handlers = TestHandlers();
    commons::Duration head_timeout = std::chrono::seconds(30);
    std::string certificate_pem = "";
    std::string key_pem = "";
  };

  void Start(Setup setup) {
    auto config = ClientConfigBuilder()
                      .Http(setup.http)
                      .ProfilingEnabled(setup.profiling)
                      .CertificatesFolderPath(certs_.path())
                      .Build();
    configService_ = p2p::client::config::NewService(bearer_, config);
    HttpFrontOptions options{
        .host = "127.0.0.1",
        .port = 0,
        .head_timeout = setup.head_timeout,
        .certificate_pem = setup.certificate_pem,
        .key_pem = setup.key_pem,
        .request_log =
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              logLines_.emplace_back(line);
            },
        .fault_report =
            [this](std::string_view report) {
              std::lock_guard lock(mu_);
              faults_.emplace_back(report);
            }};
    server_ = InitAndListenHttpServer(commons::Context::Background(), configService_,
                                      bearer_.logger, std::make_shared<handler::SystemHttpHandler>(
                                                          bearer_.logger),
                                      std::move(setup.handlers), options);
    auto [ctx, cancel] = commons::WithTimeout(commons::Context::Background(), kFrontPatience);
    auto port = server_->WaitListening(ctx);
    cancel();
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  // Close cuts connections without awaiting their threads; dropping the server waits for them,
  // before the log sinks they write to go away.
  void TearDown() override {
    if (server_) CloseHttpServer(*server_, *bearer_.logger, commons::Context::Background());
    server_.reset();
  }

  std::string Url(std::string_view path, std::string_view scheme = "http") const {
    return commons::Sprintf("%s://127.0.0.1:%d%s", scheme, port_, path);
  }

  CurlRun Curl(std::vector<std::string> args) {
    auto run = RunCurl(args);
    EXPECT_TRUE(run) << run.error().message();
    return run.value_or(CurlRun{});
  }

  std::vector<std::string> LogLines() {
    std::lock_guard lock(mu_);
    return logLines_;
  }

  p2p::client::config::testutil::RecordingBearer bearer_;
  commons::sysconfig::testutil::TempDir certs_;
  p2p::client::config::ServicePtr configService_;
  HttpServerPtr server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> logLines_;
  std::vector<std::string> faults_;
};

// curl -I writes the head where the body would go.
constexpr const char* kHeadOnly = "(head only)";

TEST_F(HttpFrontTest, RouteTableThroughCurl) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
    std::string location = "";
  };
  const Case cases[] = {
      {{Url("/api/v1/peer/ping")}, 200, "ok"},
      {{"-X", "POST", Url("/api/v1/peer/ping")}, 404, "404 page not found"},
      {{"-I", Url("/api/v1/peer/ping")}, 404, kHeadOnly},
      {{Url("/api/v1/peer/ping/")}, 301, "", "/api/v1/peer/ping"},
      {{"-X", "POST", Url("/api/v1/peer/ping/")}, 307, "", "/api/v1/peer/ping"},
      {{Url("/api/v1/peer/docker/bundle/latest/docker-local%2Fapp")}, 200,
       "image=docker-local/app"},
      {{Url("/api/v1/peer/docker/bundle/latest/docker-local/app")}, 404, "404 page not found"},
      {{Url("/api/v1/peer/download/generic-local/a%20b.txt")}, 200,
       "file=/generic-local/a b.txt"},
      {{"-X", "DELETE", Url("/api/v1/peer/download/x+y")}, 200, "file=/x+y"},
      {{"-X", "BREW", Url("/api/v1/peer/download/x")}, 404, "404 page not found"},
      {{Url("/v2/")}, 501, ""},
      {{"-X", "PUT", Url("/token/x")}, 501, ""},
      {{Url("/depotry/api/x")}, 501, ""},
      {{Url("/nothing")}, 404, "404 page not found"},
      {{Url("/debug/pprof/")}, 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + c.args.front());
    CurlRun run = Curl(c.args);
    EXPECT_EQ(run.status, c.status) << run.errors;
    if (c.body != kHeadOnly) {
      EXPECT_EQ(run.body, c.body);
    }
    EXPECT_EQ(run.Header("Location"), c.location);
  }
  CurlRun ping = Curl({Url("/api/v1/peer/ping")});
  EXPECT_EQ(ping.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Curl({Url("/nothing")}).Header("Content-Type"), "text/plain");
  // Every request, unmatched ones included, left one line.
  EXPECT_EQ(LogLines().size(), std::size(cases) + 2);
}

TEST_F(HttpFrontTest, AThrowingHandlerGets500AndTheConnectionServesOn) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  auto conn = RawConn::Dial(port_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Send("GET /api/v1/peer/download/boom HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = (*conn)->ReadReply();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 500);
  ASSERT_TRUE((*conn)->Send("GET /api/v1/peer/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  reply = (*conn)->ReadReply();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "ok");
  std::lock_guard lock(mu_);
  ASSERT_EQ(faults_.size(), 1u);
  EXPECT_NE(faults_[0].find("the handler broke"), std::string::npos) << faults_[0];
}

// CONNECT goes to its slot whatever the target, even one a route would take.
TEST_F(HttpFrontTest, ConnectReachesItsSlotAndNeverARoute) {
  for (bool filled : {false, true}) {
    SCOPED_TRACE(filled);
    Setup setup;
    std::vector<std::string> targets;
    std::mutex targets_mu;
    if (filled) {
      setup.handlers.connect = [&](platform::http::Request& r, platform::http::ResponseWriter& w,
                                   HttpServer&) {
        std::lock_guard lock(targets_mu);
        targets.push_back(r.Target());
        w.SetStatus(200);
        (void)w.Write("");
      };
    }
    ASSERT_NO_FATAL_FAILURE(Start(std::move(setup)));
    for (std::string target : {"example.com:443", "/api/v1/peer/ping", "/nothing"}) {
      auto conn = RawConn::Dial(port_);
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->Send("CONNECT " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto head = (*conn)->ReadHead();
      ASSERT_TRUE(head) << head.error().message();
      EXPECT_EQ(head->status, filled ? 200 : 501) << target;
    }
    if (filled) {
      std::lock_guard lock(targets_mu);
      EXPECT_EQ(targets, (std::vector<std::string>{"example.com:443", "/api/v1/peer/ping",
                                                   "/nothing"}));
    }
    CloseHttpServer(*server_, *bearer_.logger, commons::Context::Background());
    server_.reset();
  }
}

TEST_F(HttpFrontTest, ProfilingRoutesOnlyWhenEnabled) {
  ASSERT_NO_FATAL_FAILURE(Start({.profiling = true}));
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{Url("/debug/pprof/")}, 200},
      {{Url("/debug/pprof/cmdline")}, 200},
      {{Url("/debug/pprof/heap")}, 200},
      {{Url("/debug/pprof/goroutine")}, 200},
      {{Url("/debug/pprof/profile")}, 501},
      {{"-X", "POST", Url("/debug/pprof/symbol")}, 501},
      {{Url("/debug/pprof/unknown")}, 404},
      {{"-X", "POST", Url("/debug/pprof/heap")}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(Curl(c.args).status, c.status);
  }
  EXPECT_NE(Curl({Url("/debug/pprof/")}).body.find("Profiles:"), std::string::npos);
  EXPECT_NE(Curl({Url("/debug/pprof/cmdline")}).body.find("p2p_client_test"), std::string::npos);
}

// The certificate files of the certificates folder, or the same as PEM texts.
TEST_F(HttpFrontTest, SpeaksTlsWithThePeersCertificateUnlessHttp) {
  auto pki = p2p::client::testing::TestPki::Create();
  ASSERT_TRUE(pki);
  std::string ca = certs_.Write("ca.pem", (*pki)->CaPem());
  for (bool as_files : {true, false}) {
    SCOPED_TRACE(as_files);
    Setup setup{.http = false};
    if (as_files) {
      certs_.Write("tarvos_peer.crt", (*pki)->ServerCertificatePem());
      certs_.Write("tarvos_peer.key", (*pki)->ServerKeyPem());
    } else {
      setup.certificate_pem = (*pki)->ServerCertificatePem();
      setup.key_pem = (*pki)->ServerKeyPem();
    }
    ASSERT_NO_FATAL_FAILURE(Start(std::move(setup)));
    CurlRun tls = Curl({"--cacert", ca, Url("/api/v1/peer/ping", "https")});
    EXPECT_EQ(tls.status, 200) << tls.errors;
    EXPECT_EQ(tls.body, "ok");
    EXPECT_NE(Curl({Url("/api/v1/peer/ping")}).status, 200);  // plain HTTP on a TLS front
    CloseHttpServer(*server_, *bearer_.logger, commons::Context::Background());
    server_.reset();
    std::filesystem::remove(certs_.path() + "/tarvos_peer.crt");
    std::filesystem::remove(certs_.path() + "/tarvos_peer.key");
  }
  // Plain: a folder without certificates is fine.
  ASSERT_NO_FATAL_FAILURE(Start({.http = true}));
  EXPECT_EQ(Curl({Url("/api/v1/peer/ping")}).body, "ok");
}

TEST_F(HttpFrontTest, LargeBodiesFromAnotherThreadArriveWholeOrVisiblyShort) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  CurlRun full = Curl({Url("/api/v1/peer/download/stream/full")});
  EXPECT_EQ(full.exit_code, 0) << full.errors;
  EXPECT_EQ(full.Header("Content-Length"), std::to_string(64 * kMiB));
  EXPECT_EQ(full.body.size(), 64 * kMiB);

  CurlRun cut = Curl({Url("/api/v1/peer/download/stream/fail")});
  EXPECT_EQ(cut.exit_code, 18) << cut.errors;  // a body shorter than announced
  EXPECT_EQ(cut.body.size(), 10 * kMiB);
}

// A head trickled half-way ends at the head time-out; a slow download meanwhile is not cut.
TEST_F(HttpFrontTest, AHalfHeadIsDroppedButASlowDownloadGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Start({.head_timeout = std::chrono::milliseconds(500)}));
  auto slow = std::async(std::launch::async, [&] {
    return Curl({"--limit-rate", "24M", Url("/api/v1/peer/download/stream/full")});
  });
  auto half = RawConn::Dial(port_);
  ASSERT_TRUE(half);
  ASSERT_TRUE((*half)->Send("GET /api/v1/peer/ping HTTP/1.1\r\nHo"));
  auto end = (*half)->AtEnd();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_TRUE(*end);
  CurlRun download = slow.get();
  EXPECT_EQ(download.exit_code, 0) << download.errors;
  EXPECT_EQ(download.body.size(), 64 * kMiB);
}

TEST_F(HttpFrontTest, CloseEndsTheListeningTaskAndRefusesNewConnections) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  EXPECT_EQ(server_->ListenAddress(), ":8089");
  CloseHttpServer(*server_, *bearer_.logger, commons::Context::Background());
  EXPECT_FALSE(RawConn::Dial(port_));
  EXPECT_FALSE(bearer_.logger->Find(commons::log::Level::kInfo, "Peer HTTP server starting on: :8089")
                   .empty());
}

// Idle keep-alive connections wait on the server's poller, not on threads of their own.
TEST_F(HttpFrontTest, IdleKeepAliveConnectionsHoldNoThreads) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  std::vector<std::unique_ptr<RawConn>> idle;
  auto open = [&](size_t n) {
    while (idle.size() < n) {
      auto conn = RawConn::Dial(port_);
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->Send("GET /api/v1/peer/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto reply = (*conn)->ReadReply();
      ASSERT_TRUE(reply) << reply.error().message();
      ASSERT_EQ(reply->body, "ok");
      idle.push_back(std::move(*conn));
    }
  };
  ASSERT_NO_FATAL_FAILURE(open(10));
  int with10 = platform::http::testing::SettledThreadCount();
  ASSERT_NO_FATAL_FAILURE(open(200));
  int with200 = platform::http::testing::SettledThreadCount();
  EXPECT_LE(with200, with10 + 5) << with10 << " threads with 10, " << with200 << " with 200";
  EXPECT_EQ(Curl({Url("/api/v1/peer/ping")}).body, "ok");
  // And every one of them is still served.
  for (auto& conn : idle) {
    ASSERT_TRUE(conn->Send("GET /api/v1/peer/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto reply = conn->ReadReply();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, "ok");
  }
}

using HttpFrontDeathTest = HttpFrontTest;

TEST_F(HttpFrontDeathTest, UnusableCertificateFilesEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  certs_.Write("tarvos_peer.crt", "not a certificate");
  certs_.Write("tarvos_peer.key", "not a key");
  EXPECT_EXIT(
      {
        Start({.http = false});
        std::this_thread::sleep_for(kFrontPatience);
      },
      ::testing::ExitedWithCode(kPanicExitStatus),
      "Error trying to listening on :8089: .*tarvos_peer.crt");
}

}  // namespace
}  // namespace p2p::client::application
