// The peer program run as a process against a FakeTracker hosted by the test: start-up, the
// failures that end it, and the shutdown.
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "p2p/client/application/grpc_server_testutil.h"
#include "p2p/client/handler/proxy/forward/mitm/forgery_ca.h"
#include "p2p/client/service/certificate/identity_files.h"
#include "p2p/client/testing/fake_tracker.h"
#include "p2p/common/protocols/peer_tracking.grpc.pb.h"
#include "standins/testing/ferrant_process.h"
#include "standins/testing/http_fetch.h"
#include "standins/testing/peer_process.h"

namespace p2p::client::application {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using standins::testing::Fetch;
using standins::testing::PeerOptions;
using standins::testing::PeerProcess;

// Whether something accepts connections on 127.0.0.1:`port`.
bool Accepts(uint16_t port) {
  return standins::testing::RawConnection::Connect(port).has_value();
}

class PeerProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = testing::TestPki::Create();
    ASSERT_TRUE(pki) << pki.error().message();
    pki_ = *pki;
  }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    tracker_ = testing::FakeTracker::Start(pki_);
    ASSERT_NE(tracker_, nullptr);
  }

  void TearDown() override {
    if (HasFailure() && peer_) {
      peer_->KeepHome(true);
      std::cerr << "peer output:\n" << peer_->Output() << "\n";
    }
  }

  PeerOptions Options() const {
    return {.tracker_url = "localhost:" + std::to_string(tracker_->TlsPort()),
            .tracker_initial_url = "localhost:" + std::to_string(tracker_->PlainPort()),
            .join_key = pki_->JoinKey(),
            .log_level = "debug"};
  }

  void StartPeer(PeerOptions options) {
    auto peer = PeerProcess::Start(std::move(options));
    ASSERT_TRUE(peer) << peer.error().message();
    peer_ = std::move(*peer);
  }

  // The managed settings the tracker hands out at registration.
  void ManagedCallTimeout(int millis) {
    auto reply = std::make_shared<tracker_pb::RegisterPeerResponse>();
    reply->mutable_peer_config()->set_revision(1);
    reply->mutable_peer_config()->set_bytes(
        "p2p:\n  peer:\n    maximumCallTimeoutMillis: " + std::to_string(millis) + "\n");
    tracker_->SetReply("RegisterPeer", reply);
  }

  static inline std::shared_ptr<testing::TestPki> pki_;
  std::unique_ptr<testing::FakeTracker> tracker_;
  std::unique_ptr<PeerProcess> peer_;
};

// The command line is handled before the configuration is read: a system.yaml that does not
// parse is never seen by these.
TEST_F(PeerProgramTest, CommandLineEndsTheProgramBeforeTheConfiguration) {
  struct Case {
    std::vector<std::string> args;
    bool unsetHome;
    int status;
    std::string output;  // a regular expression the output must hold
  };
  const Case cases[] = {
      {{"--version"}, false, 0, R"(^\S+ \(revision: [0-9a-f]{40}, build date: [^)]*\)\n$)"},
      {{"-version=true", "ignored"}, false, 0, R"(^\S+ \(revision: )"},
      {{"-h"}, false, 0, "Usage of p2p peer:"},
      {{"-unknown"}, false, 2, "flag provided but not defined: -unknown\nUsage of p2p peer:"},
      {{"--version"}, true, 1, "TV_PRODUCT_HOME"},
  };
  for (const Case& c : cases) {
    PeerOptions options = Options();
    options.args = c.args;
    options.unset_home = c.unsetHome;
    options.extra_yaml = "p2p: [not, a mapping\n";
    StartPeer(std::move(options));
    EXPECT_EQ(peer_->WaitExit(30s), c.status) << c.args[0] << "\n" << peer_->Output();
    EXPECT_TRUE(std::regex_search(peer_->Output(), std::regex(c.output)))
        << c.args[0] << "\n" << peer_->Output();
    EXPECT_FALSE(fs::exists(peer_->home() / "var/log/peer-service.log")) << c.args[0];
  }
}

TEST_F(PeerProgramTest, JoinsServesRegistersAndStopsInOrderOnSigterm) {
  StartPeer(Options());
  ASSERT_TRUE(peer_->WaitReady()) << peer_->Output();
  ASSERT_TRUE(tracker_->WaitForCalls("RegisterPeer", 1, 30s));
  EXPECT_FALSE(tracker_->Calls("ExchangeAuth").empty()) << "joined before serving";
  for (auto name : {certificate::kAccessRootFile, certificate::kPeerCertificateFile,
                    certificate::kPeerKeyFile, forward::mitm::kProxyCertificateFile,
                    forward::mitm::kProxyKeyFile}) {
    EXPECT_TRUE(fs::exists(peer_->CertificatesFolder() / std::string(name))) << name;
  }
  EXPECT_TRUE(peer_->WaitForLog("Peer ", 5s));
  EXPECT_TRUE(std::regex_search(
      peer_->ServiceLog(), std::regex(R"(Peer \S+ \(revision: [0-9a-f]{40}, build date: )")));

  // The gRPC server speaks TLS with the certificate the tracker signed for "localhost".
  auto channel = testutil::TlsChannel(peer_->grpc_port(), pki_->CaPem());
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));

  // A quit signal writes the stacks and changes nothing else.
  peer_->Signal(SIGQUIT);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (peer_->Output().find("=== received SIGQUIT ===") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(peer_->Output().find("=== received SIGQUIT ==="), std::string::npos);
  auto ping = Fetch({.url = peer_->http_url() + "/api/v1/peer/ping", .timeout = 5s});
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);

  // Pings during the shutdown get "ok" until the front is gone, never an error status.
  std::atomic<bool> stop{false};
  std::atomic<int> oks{0}, errors{0};
  std::thread pinger([&] {
    while (!stop) {
      auto got = Fetch({.url = peer_->http_url() + "/api/v1/peer/ping", .timeout = 5s});
      if (!got) break;  // refused: the front is closed
      if (got->status == 200 && got->body == "ok") {
        ++oks;
      } else {
        ++errors;
      }
    }
  });
  const auto pinging = std::chrono::steady_clock::now() + 10s;
  while (oks == 0 && std::chrono::steady_clock::now() < pinging) std::this_thread::sleep_for(5ms);
  EXPECT_GT(oks.load(), 0);
  peer_->Signal(SIGTERM);
  peer_->Signal(SIGTERM);  // a second one changes nothing
  EXPECT_EQ(peer_->WaitExit(60s), 0) << peer_->Output();
  stop = true;
  pinger.join();
  EXPECT_EQ(errors.load(), 0);

  auto goodbye = tracker_->Calls("PeerUnavailable");
  ASSERT_EQ(goodbye.size(), 1u);
  EXPECT_EQ(goodbye[0].metadata.count("system-auth"), 1u);
  EXPECT_NE(peer_->ServiceLog().find("Shutdown peer " + std::to_string(peer_->grpc_port()) + "..."),
            std::string::npos);
  EXPECT_FALSE(Accepts(peer_->http_port()));
  EXPECT_FALSE(Accepts(peer_->grpc_port()));
}

TEST_F(PeerProgramTest, ARefusedRegistrationIsLoggedAndThePeerServes) {
  tracker_->SetStatus("RegisterPeer", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  StartPeer(Options());
  ASSERT_TRUE(peer_->WaitReady()) << peer_->Output();
  EXPECT_TRUE(peer_->WaitForLog("Could not register on tracker", 30s));
  std::regex infoLine(R"((^|\n)[^\n]*INFO[^\n]*Could not register on tracker)",
                      std::regex::icase);
  EXPECT_TRUE(std::regex_search(peer_->ServiceLog(), infoLine)) << peer_->ServiceLog();
  auto ping = Fetch({.url = peer_->http_url() + "/api/v1/peer/ping", .timeout = 5s});
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, "ok");
}

TEST_F(PeerProgramTest, AnUnreachableTrackerEndsTheWiringWithStatus1BeforeAnyListener) {
  PeerOptions options = Options();
  const standins::testing::ClosedPort closed;
  options.tracker_url = "localhost:" + std::to_string(closed.port);
  options.tracker_initial_url = "localhost:" + std::to_string(closed.port);
  StartPeer(std::move(options));
  std::atomic<bool> listened{false};
  std::optional<int> status;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!(status = peer_->WaitExit(20ms)) && std::chrono::steady_clock::now() < until) {
    if (Accepts(peer_->grpc_port()) || Accepts(peer_->http_port())) listened = true;
  }
  EXPECT_EQ(status, 1) << peer_->Output();
  EXPECT_FALSE(listened);
  EXPECT_EQ(peer_->ServiceLog().find("Peer HTTP server starting on"), std::string::npos);
}

TEST_F(PeerProgramTest, ATrackerThatStopsAnsweringDelaysTheExitByTheCallTimeoutOnly) {
  ManagedCallTimeout(2000);
  StartPeer(Options());
  ASSERT_TRUE(peer_->WaitReady()) << peer_->Output();
  ASSERT_TRUE(tracker_->WaitForCalls("RegisterPeer", 1, 30s));
  tracker_->Hang("PeerUnavailable");
  tracker_->Hang("ReportAvailability");
  peer_->Signal(SIGTERM);
  // Far below the 30 s default the provisional configuration would have used.
  EXPECT_EQ(peer_->WaitExit(15s), 0) << peer_->Output();
  EXPECT_TRUE(tracker_->WaitForCalls("PeerUnavailable", 1, 1s));
  tracker_->Clear("PeerUnavailable");
  tracker_->Clear("ReportAvailability");
}

}  // namespace
}  // namespace p2p::client::application
