#include "p2p/tracker/handler/peer_handler.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/ha/fake_platform_config.h"
#include "p2p/tracker/service/peer/peer_testutil.h"

namespace p2p::tracker::handler {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
namespace peer = p2p::tracker::service::peer;
using namespace std::chrono_literals;

// Stands for the forwarding service: every heartbeat it takes is counted and refused.
class CountingProxy final : public PeerTrackingResourceServer {
 public:
  grpc::Status PeerAvailable(grpc::ServerContext*, const pb::PeerAvailableRequest*,
                             pb::PeerAvailableResponse*) override {
    ++calls;
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "forwarded");
  }
  std::atomic<int> calls{0};
};

class PeerHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
    c->NodeId = "node-a";
    c->SelfAddress = "localhost:8852";
    c->MaximumPeersPerFile = 1;  // every first request is slowed down
    config = c;
    ha = p2p::tracker::service::ha::NewHaService(
        ctx, bearer, config, nullptr, store,
        [](const p2p::tracker::service::ha::LeaderDetails&)
            -> commons::Result<std::shared_ptr<grpc::Channel>> {
          return grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
        });
    peers = peer::NewPeerService(config, bearer, nullptr, auth, peer::NewNoNetworkInspectService(),
                                 peerConfig, peer::NewNoDistributionService(), clock.AsClock(),
                                 sleeper.AsSleeper());
    handler = InitPeerHandler(ctx, bearer, peers, *ha,
                              [this](const commons::Context&, std::shared_ptr<grpc::Channel>) {
                                ++proxiesBuilt;
                                return proxy;
                              });
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(handler.get());
    server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    stub = pb::PeerTrackingResource::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (server) server->Shutdown(std::chrono::system_clock::now() + 1s);
  }

  grpc::Status Register(const std::string& url) {
    grpc::ClientContext call;
    pb::RegisterPeerRequest req;
    req.set_client_url(url);
    pb::RegisterPeerResponse reply;
    return stub->RegisterPeer(&call, req, &reply);
  }
  grpc::Status Heartbeat(const std::string& url) {
    grpc::ClientContext call;
    pb::PeerAvailableRequest req;
    req.set_peer_url(url);
    pb::PeerAvailableResponse reply;
    return stub->PeerAvailable(&call, req, &reply);
  }
  void SwitchTo(const std::string& leaderNode) {
    store->Put("leader_tracker", R"({"address":"somewhere:8852","node_id":")" + leaderNode + "\"}");
    auto leader = ha->CompeteOnLeaderPosition(ctx);
    ASSERT_TRUE(leader) << leader.error().message();
  }

  commons::Context ctx = commons::Context::Background();
  std::shared_ptr<p2p::common::authentication::LineSink> sink =
      std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer{sink};
  p2p::tracker::config::TrackerConfigPtr config;
  std::shared_ptr<p2p::tracker::service::ha::FakePlatformConfig> store =
      std::make_shared<p2p::tracker::service::ha::FakePlatformConfig>();
  p2p::tracker::service::ha::HaServicePtr ha;
  std::shared_ptr<peer::testing::FakePeerAuth> auth =
      std::make_shared<peer::testing::FakePeerAuth>();
  std::shared_ptr<peer::testing::FakePeerConfig> peerConfig =
      std::make_shared<peer::testing::FakePeerConfig>();
  peer::testing::ManualClock clock;
  peer::testing::HoldingSleeper sleeper;
  peer::PeerServicePtr peers;
  std::shared_ptr<CountingProxy> proxy = std::make_shared<CountingProxy>();
  int proxiesBuilt = 0;
  std::shared_ptr<PeerTrackingResourceServer> handler;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<pb::PeerTrackingResource::Stub> stub;
};

TEST_F(PeerHandlerTest, LeaderAnswersThroughTheRegistry) {
  ASSERT_TRUE(Register("p1").ok());
  // Timestamp 0 is the epoch: the registry takes the current time.
  auto snapshots = peers->GetPeerSnapshots(ctx, false);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].LastSeen, clock.Now());
  EXPECT_TRUE(Heartbeat("p1").ok());

  auto unknown = Heartbeat("p2");
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(unknown.error_message(), "peer isn't recognized");
  auth->Refuse("p1");
  auto refused = Heartbeat("p1");
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused.error_message(), "token subject isn't p1");

  auth->Refuse("p1");  // the system token plays no part in selection
  ASSERT_TRUE(Register("p2").ok());
  pb::ReportFileRequest file;
  file.set_peer_url("p2");
  file.set_filename("f.bin");
  file.set_bitfield(std::string("\x01", 1));
  file.set_size(10);
  grpc::ClientContext reportCall;
  pb::ReportFileResponse reported;
  ASSERT_TRUE(stub->ReportFile(&reportCall, file, &reported).ok());

  pb::GetMorePeersRequest moreReq;
  moreReq.set_client_url("p1");
  moreReq.set_filename("f.bin");
  grpc::ClientContext moreCall;
  pb::GetMorePeersResponse more;
  ASSERT_TRUE(stub->MorePeers(&moreCall, moreReq, &more).ok());
  ASSERT_EQ(more.peers_size(), 1);
  EXPECT_EQ(more.peers(0).client_url(), "p2");
  EXPECT_EQ(more.peers(0).peer_type(), pb::PeerInfo::SEEDER);

  moreReq.set_filename("nobody-has-it.bin");
  grpc::ClientContext emptyCall;
  ASSERT_TRUE(stub->MorePeers(&emptyCall, moreReq, &more).ok());
  EXPECT_EQ(more.peers_size(), 0);

  pb::GetPeersInfoRequest infoReq;
  infoReq.set_client_url("p9");
  infoReq.set_filename("f.bin");
  grpc::ClientContext infoCall;
  pb::GetPeersInfoResponse info;
  auto unregistered = stub->PeersInfo(&infoCall, infoReq, &info);
  EXPECT_EQ(unregistered.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(unregistered.error_message(), "peer p9 did not register on this tracker");
}

// Sleeping first requests run on the server's threads: with 64 of them held, heartbeats and
// piece reports of other peers are still answered.
TEST_F(PeerHandlerTest, HeldSleepersLeaveRoomForHeartbeatsAndReports) {
  constexpr int kSleepers = 64;
  for (int i = 0; i < kSleepers; ++i) ASSERT_TRUE(Register("s" + std::to_string(i)).ok());
  ASSERT_TRUE(Register("other").ok());
  sleeper.Hold();
  std::vector<std::future<grpc::Status>> firsts;
  for (int i = 0; i < kSleepers; ++i) {
    firsts.push_back(std::async(std::launch::async, [this, i] {
      grpc::ClientContext call;
      call.set_deadline(std::chrono::system_clock::now() + 60s);
      pb::GetPeersInfoRequest req;
      req.set_client_url("s" + std::to_string(i));
      req.set_filename("f.bin");
      pb::GetPeersInfoResponse reply;
      return stub->PeersInfo(&call, req, &reply);
    }));
  }
  ASSERT_TRUE(sleeper.AwaitWaiting(kSleepers, 30s));

  for (int round = 0; round < 3; ++round) {
    grpc::ClientContext beat;
    beat.set_deadline(std::chrono::system_clock::now() + 10s);
    pb::PeerAvailableRequest hb;
    hb.set_peer_url("other");
    pb::PeerAvailableResponse hbReply;
    EXPECT_TRUE(stub->PeerAvailable(&beat, hb, &hbReply).ok());
    grpc::ClientContext report;
    report.set_deadline(std::chrono::system_clock::now() + 10s);
    pb::ReportPieceRequest piece;
    piece.set_peer_url("other");
    piece.set_filename("f.bin");
    piece.set_piece_number(round);
    pb::ReportPieceResponse pieceReply;
    EXPECT_TRUE(stub->ReportPiece(&report, piece, &pieceReply).ok());
  }
  sleeper.Release();
  for (auto& f : firsts) EXPECT_TRUE(f.get().ok());
  EXPECT_EQ(sleeper.Sleeps().size(), static_cast<size_t>(kSleepers));
}

TEST_F(PeerHandlerTest, FollowerForwardsAndTheLeaderSwitchEmptiesTheRegistry) {
  ASSERT_TRUE(Register("p1").ok());
  SwitchTo("node-b");
  EXPECT_EQ(proxiesBuilt, 1);
  auto forwarded = Heartbeat("p1");
  EXPECT_EQ(forwarded.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(forwarded.error_message(), "forwarded");
  EXPECT_EQ(proxy->calls, 1);
  // The proxy has no RegisterPeer of its own: the local registry is not called.
  EXPECT_EQ(Register("p2").error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(peers->GetPeersCount(false), 1);

  SwitchTo("node-a");
  EXPECT_EQ(peers->GetPeersCount(false), 0);
  auto afterRefresh = Heartbeat("p1");
  EXPECT_EQ(afterRefresh.error_message(), "peer isn't recognized");
  EXPECT_EQ(proxy->calls, 1);
  ASSERT_TRUE(Register("p1").ok());
  EXPECT_TRUE(Heartbeat("p1").ok());
}

}  // namespace
}  // namespace p2p::tracker::handler
