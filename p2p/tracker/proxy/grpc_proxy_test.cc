// The gRPC proxy against an in-process "leader" on a loopback port: what each attempt carries,
// which failures reach the daemon, and the attempt's own bound when the caller set none.
#include "p2p/tracker/proxy/grpc_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "access/client/traceid_appender/call_metadata.h"
#include "p2p/common/protocols/peer_tracking.grpc.pb.h"
#include "p2p/tracker/service/ha/ha_testutil.h"

namespace p2p::tracker::proxy {
namespace {

namespace ha = p2p::tracker::service::ha;
namespace pb = com::tarvos::p2p::v1::tracker;
using namespace std::chrono_literals;

// Answers RegisterPeer by the script; records the metadata of each call.
class ScriptedLeader final : public pb::PeerTrackingResource::Service {
 public:
  grpc::Status RegisterPeer(grpc::ServerContext* call, const pb::RegisterPeerRequest* req,
                            pb::RegisterPeerResponse* reply) override {
    std::multimap<std::string, std::string> seen;
    for (const auto& [k, v] : call->client_metadata()) {
      seen.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    const int n = ++calls;
    {
      std::lock_guard lock(mu);
      metadata = std::move(seen);
    }
    if (hang) {
      while (!call->IsCancelled()) std::this_thread::sleep_for(5ms);
      return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
    }
    if (n <= failFirst) return grpc::Status(failCode, "leader says no: " + req->client_url());
    reply->mutable_peer_config()->set_revision(42);
    return grpc::Status::OK;
  }

  std::atomic<int> calls = 0;
  std::atomic<int> failFirst = 0;
  grpc::StatusCode failCode = grpc::StatusCode::PERMISSION_DENIED;
  std::atomic<bool> hang = false;
  std::mutex mu;
  std::multimap<std::string, std::string> metadata;
};

class GrpcProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&leader_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    fixture_.store->Put("leader_tracker", ha::LeaderJson("node-b"));
    daemon_ = std::thread([this] { fixture_.ha->StartHaDaemon(commons::Context::Background()); });
    ASSERT_TRUE(ha::Eventually(
        [&] { return fixture_.ha->GetRevision(commons::Context::Background()) >= 1; }));
    proxy_ = NewGrpcProxy(commons::Context::Background(), fixture_.bearer, fixture_.ha,
                          grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                              grpc::InsecureChannelCredentials()),
                          "com.tarvos.p2p.v1.tracker.PeerTrackingResource",
                          {.target = "router:1", .retryPause = 10ms, .attemptTimeout = 300ms});
  }
  void TearDown() override {
    fixture_.ha->StopHaDaemon();
    daemon_.join();
    server_->Shutdown(std::chrono::system_clock::now());
  }
  // A caller's context as a server call gives it: incoming metadata with the two tokens, one
  // repeated, and a key that must not go on.
  commons::Context Caller() {
    return access_client::traceid_appender::WithIncomingMetadata(commons::Context::Background(),
                                                                 {{"system-auth", "sys-1"},
                                                                  {"system-auth", "sys-2"},
                                                                  {"user-auth", "usr"},
                                                                  {"x-caller-extra", "no"}});
  }
  commons::Status Register(const commons::Context& ctx, pb::RegisterPeerResponse& reply) {
    pb::RegisterPeerRequest req;
    req.set_client_url("10.0.0.1:8088");
    return proxy_->ProxyRequest(ctx, "RegisterPeer", req, reply);
  }
  int Reports() { return fixture_.CountLines("Leader failed to respond, trying to replace it"); }

  ha::HaFixture fixture_;
  ScriptedLeader leader_;
  std::unique_ptr<grpc::Server> server_;
  std::thread daemon_;
  GrpcProxyPtr proxy_;
};

TEST_F(GrpcProxyTest, CarriesTheFirstTokensAndTheLeadersRouteToOnly) {
  pb::RegisterPeerResponse reply;
  ASSERT_TRUE(Register(Caller(), reply));
  EXPECT_EQ(reply.peer_config().revision(), 42);
  std::multimap<std::string, std::string> seen;
  {
    std::lock_guard lock(leader_.mu);
    seen = leader_.metadata;
  }
  std::multimap<std::string, std::string> mine;
  for (const auto& [k, v] : seen) {
    if (!k.starts_with("grpc-") && k != "user-agent") mine.emplace(k, v);
  }
  EXPECT_EQ(mine,
            (std::multimap<std::string, std::string>{
                {"system-auth", "sys-1"}, {"user-auth", "usr"}, {"x-tarvos-route-to", "node-b"}}));
}

TEST_F(GrpcProxyTest, FailuresKeepTheLeadersStatusAndOnlyUnavailableIsReported) {
  struct Case {
    grpc::StatusCode code;
    int failFirst;
    bool ok;
    int calls;
    int reports;
  };
  int reports = 0;
  for (const Case& c : {Case{grpc::StatusCode::PERMISSION_DENIED, 2, false, 2, 0},
                        Case{grpc::StatusCode::UNAVAILABLE, 1, true, 2, 0},
                        Case{grpc::StatusCode::UNAVAILABLE, 2, false, 2, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.code));
    leader_.calls = 0;
    leader_.failFirst = c.failFirst;
    leader_.failCode = c.code;
    pb::RegisterPeerResponse reply;
    auto s = Register(Caller(), reply);
    EXPECT_EQ(static_cast<bool>(s), c.ok);
    EXPECT_EQ(leader_.calls, c.calls);
    if (!s) {
      EXPECT_EQ(static_cast<int>(s.error().code()), static_cast<int>(c.code));
      EXPECT_EQ(s.error().message(), "leader says no: 10.0.0.1:8088");
    }
    reports += c.reports;
    EXPECT_TRUE(ha::Eventually([&] { return Reports() == reports; })) << Reports();
    fixture_.store->Put("leader_tracker", ha::LeaderJson("node-b"));
  }
}

TEST_F(GrpcProxyTest, AnUnreadableLeaderRecordSendsNothing) {
  fixture_.store->failReads = true;
  pb::RegisterPeerResponse reply;
  auto s = Register(Caller(), reply);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), commons::Code::kUnknown);
  EXPECT_EQ(leader_.calls, 0);
  EXPECT_EQ(Reports(), 0);
}

TEST_F(GrpcProxyTest, AHungLeaderEndsAtTheAttemptBoundOrTheCallersDeadline) {
  leader_.hang = true;
  pb::RegisterPeerResponse reply;
  auto started = std::chrono::steady_clock::now();
  auto s = Register(Caller(), reply);  // no deadline: two attempts of 300 ms
  ASSERT_FALSE(s);
  // The bound ends the call from our side: cancelled or past its deadline, never UNAVAILABLE.
  EXPECT_TRUE(s.error().code() == commons::Code::kCancelled ||
              s.error().code() == commons::Code::kDeadlineExceeded)
      << s.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(leader_.calls, 2);

  auto [ctx, cancel] = commons::WithTimeout(Caller(), 100ms);
  started = std::chrono::steady_clock::now();
  s = Register(ctx, reply);
  cancel();
  ASSERT_FALSE(s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(Reports(), 0);
}

}  // namespace
}  // namespace p2p::tracker::proxy
