#include "p2p/client/service/tracker/peer_tracking_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "access/client/rpc/grpc_call.h"
#include "access/client/traceid_appender/call_metadata.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "p2p/client/service/tracker/tracker_service.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/client/testing/tracker_test_base.h"
#include "p2p/common/packagetype/packagetype.h"

namespace p2p::client::tracker {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
namespace peer = p2p::tracker::service::peer;
using namespace std::chrono_literals;
using commons::log::Level;

// The lean tracker's registry as the proxy sees it: records what reaches it, fails on demand.
class RecordingRegistry final : public peer::PeerService {
 public:
  struct Seen {
    std::string op, peerUrl, packageType, systemAuth, userAuth;
    int children = -1;
  };

  commons::Result<pb::ReportDeletedFileResponse> DeleteFile(const commons::Context& ctx,
                                                            peer::TimePoint, std::string_view url,
                                                            std::string_view) override {
    Note(ctx, "DeleteFile", url);
    return Answer<pb::ReportDeletedFileResponse>();
  }
  // The selection calls: the mirror never makes them.
  commons::Result<pb::GetPeersInfoResponse> GetPeersInfo(const commons::Context&, std::string_view,
                                                         std::string_view,
                                                         std::string_view) override {
    return pb::GetPeersInfoResponse();
  }
  commons::Result<std::vector<pb::PeerInfo>> GetMorePeers(const commons::Context&,
                                                          std::string_view, std::string_view,
                                                          std::string_view) override {
    return std::vector<pb::PeerInfo>();
  }
  std::vector<peer::TrackerNode> TrackersToRandomList(const commons::Context&) override {
    return {};
  }
  std::vector<peer::PeerSnapshot> GetPeerSnapshots(const commons::Context&, bool) override {
    return {};
  }
  int64_t GetPeersCount(bool) override { return 0; }
  std::vector<peer::PeerSnapshot> NextSelfAvailableReport(const commons::Context&) override {
    return {};
  }
  commons::Result<pb::PeerAvailableResponse> PeerAvailable(
      const commons::Context& ctx, peer::TimePoint, std::string_view url, int64_t,
      std::string_view, const google::protobuf::RepeatedPtrField<pb::PeerAvailability>& children,
      const google::protobuf::RepeatedPtrField<pb::PeerDistributionStatus>&) override {
    Note(ctx, "PeerAvailable", url, [&](Seen& s) { s.children = children.size(); });
    return Answer<pb::PeerAvailableResponse>();
  }
  commons::Result<pb::PeerUnavailableResponse> PeerUnavailable(const commons::Context& ctx,
                                                               peer::TimePoint,
                                                               std::string_view url) override {
    Note(ctx, "PeerUnavailable", url);
    return Answer<pb::PeerUnavailableResponse>();
  }
  void Refresh(const commons::Context&) override {}
  commons::Result<pb::RegisterPeerResponse> RegisterPeer(
      const commons::Context& ctx, peer::TimePoint, std::string_view url,
      const google::protobuf::RepeatedPtrField<pb::File>&, std::string_view, std::string_view,
      std::string_view) override {
    Note(ctx, "RegisterPeer", url);
    return Answer<pb::RegisterPeerResponse>();
  }
  commons::Result<pb::ReportFileResponse> ReportFile(const commons::Context& ctx, peer::TimePoint,
                                                     std::string_view url, std::string_view,
                                                     std::string_view, std::string_view,
                                                     int64_t) override {
    Note(ctx, "ReportFile", url);
    return Answer<pb::ReportFileResponse>();
  }
  commons::Result<pb::ReportPieceResponse> ReportPiece(const commons::Context& ctx,
                                                       peer::TimePoint, std::string_view url,
                                                       std::string_view, std::string_view,
                                                       int64_t, std::string_view type) override {
    Note(ctx, "ReportPiece", url, [&](Seen& s) { s.packageType = std::string(type); });
    return Answer<pb::ReportPieceResponse>();
  }
  commons::Result<pb::ReportTrackerPeerAvailableResponse> TrackerPeerAvailable(
      const commons::Context&, std::string_view, std::string_view) override {
    return pb::ReportTrackerPeerAvailableResponse();
  }
  void UpdatePeersAvailable(const commons::Context&,
                            const std::vector<peer::PeerSnapshot>&) override {}

  std::atomic<bool> fail{false};
  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Notes the call; `fill` completes the record under the lock.
  void Note(const commons::Context& ctx, std::string op, std::string_view url,
            const std::function<void(Seen&)>& fill = {}) {
    namespace appender = access_client::traceid_appender;
    auto first = [&](std::string_view key) {
      auto values = appender::IncomingValues(ctx, key);
      return values.empty() ? std::string() : values[0];
    };
    Seen s{std::move(op), std::string(url), "", first("system-auth"), first("user-auth")};
    if (fill) fill(s);
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  template <class R>
  commons::Result<R> Answer() {
    if (fail) return commons::Unexpected(commons::Error(commons::kinds::kInternal, "registry down"));
    return R();
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
};

class PeerTrackingProxyTest : public client::testing::TrackerTestBase {
 protected:
  void SetUp() override {
    TrackerTestBase::SetUp();
    proxy_ = NewPeerTrackingProxy(bearer_, registry_,
                                  pb::PeerTrackingResource::NewStub(TrustedTlsChannel()));
  }

  // A call as the tracker client makes it: both tokens outgoing, bound to the context.
  template <class Fn>
  grpc::Status Call(Fn&& fn) {
    namespace appender = access_client::traceid_appender;
    auto ctx = appender::AppendToOutgoingContext(ctx_, "system-auth", "sys");
    ctx = appender::AppendToOutgoingContext(ctx, "user-auth", "usr");
    return access_client::rpc::CallWithContext(ctx, fn);
  }

  std::shared_ptr<RecordingRegistry> registry_ = std::make_shared<RecordingRegistry>();
  std::unique_ptr<common::protocols::PeerTrackingClient> proxy_;
};

TEST_F(PeerTrackingProxyTest, MirrorsIntoTheRegistryThenForwards) {
  pb::ReportPieceRequest piece;
  piece.set_peer_url("me:1");
  piece.set_package_type("Docker");
  pb::ReportPieceResponse pieceReply;
  ASSERT_TRUE(Call([&](grpc::ClientContext& c) { return proxy_->ReportPiece(&c, piece, &pieceReply); })
                  .ok());

  pb::PeerAvailableRequest beat;
  beat.set_peer_url("me:1");
  beat.add_children_peers_availability()->set_peer_url("child:1");
  pb::PeerAvailableResponse beatReply;
  ASSERT_TRUE(
      Call([&](grpc::ClientContext& c) { return proxy_->PeerAvailable(&c, beat, &beatReply); }).ok());

  pb::GetPeersInfoResponse infoReply;
  ASSERT_TRUE(Call([&](grpc::ClientContext& c) {
                return proxy_->PeersInfo(&c, pb::GetPeersInfoRequest(), &infoReply);
              }).ok());

  auto seen = registry_->All();
  ASSERT_EQ(seen.size(), 2u);  // PeersInfo only forwards
  EXPECT_EQ(seen[0].op, "ReportPiece");
  EXPECT_EQ(seen[0].packageType, "");
  EXPECT_EQ(seen[0].systemAuth, "sys");
  EXPECT_EQ(seen[0].userAuth, "usr");
  EXPECT_EQ(seen[1].op, "PeerAvailable");
  EXPECT_EQ(seen[1].children, 0);

  auto pieces = tracker_->Calls("ReportPiece");
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(dynamic_cast<const pb::ReportPieceRequest&>(*pieces[0].request).package_type(), "Docker");
  auto beats = tracker_->Calls("PeerAvailable");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(dynamic_cast<const pb::PeerAvailableRequest&>(*beats[0].request)
                .children_peers_availability_size(),
            1);
  EXPECT_EQ(beats[0].metadata.find("system-auth")->second, "sys");
  EXPECT_EQ(tracker_->Calls("PeersInfo").size(), 1u);
}

TEST_F(PeerTrackingProxyTest, FailingRegistryIsLoggedAndTheTrackerStillAnswers) {
  registry_->fail = true;
  struct Case {
    std::string warning;
    std::function<grpc::Status(grpc::ClientContext&)> call;
  };
  pb::RegisterPeerResponse r1;
  pb::PeerUnavailableResponse r2;
  pb::ReportFileResponse r3;
  pb::ReportDeletedFileResponse r4;
  pb::ReportPieceResponse r5;
  pb::PeerAvailableResponse r6;
  std::vector<Case> cases{
      {"Failed to report piece self peer: registry down",
       [&](grpc::ClientContext& c) { return proxy_->ReportPiece(&c, {}, &r5); }},
      {"Failed to update self peer for availability: registry down",
       [&](grpc::ClientContext& c) { return proxy_->PeerAvailable(&c, {}, &r6); }},
      {"Failed to register with self peer service: registry down",
       [&](grpc::ClientContext& c) { return proxy_->RegisterPeer(&c, {}, &r1); }},
      {"Failed to update self peer for unavailability: registry down",
       [&](grpc::ClientContext& c) { return proxy_->PeerUnavailable(&c, {}, &r2); }},
      {"Failed to report file self peer: registry down",
       [&](grpc::ClientContext& c) { return proxy_->ReportFile(&c, {}, &r3); }},
      {"Failed to report delete file self peer: registry down",
       [&](grpc::ClientContext& c) { return proxy_->ReportDeletedFile(&c, {}, &r4); }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Call(c.call).ok()) << c.warning;
    EXPECT_EQ(Log().Find(Level::kWarn, c.warning).size(), 1u) << c.warning;
  }
  EXPECT_EQ(tracker_->Calls("RegisterPeer").size(), 1u);
  EXPECT_EQ(tracker_->Calls("PeerUnavailable").size(), 1u);
  EXPECT_EQ(tracker_->Calls("ReportFile").size(), 1u);
  EXPECT_EQ(tracker_->Calls("ReportDeletedFile").size(), 1u);
  EXPECT_EQ(tracker_->Calls("ReportPiece").size(), 1u);
  EXPECT_EQ(tracker_->Calls("PeerAvailable").size(), 1u);
}

// The companion a lean tracker brings: its clients mirror into its registry.
class MirroringCompanion final : public client::testing::ForwardingCompanion {
 public:
  MirroringCompanion(const common::LoggerBearer& bearer,
                     std::shared_ptr<peer::PeerService> registry)
      : bearer_(bearer), registry_(std::move(registry)) {}
  std::unique_ptr<common::protocols::PeerTrackingClient> CreatePeerTrackingClient(
      const std::shared_ptr<grpc::ChannelInterface>& channel) override {
    return NewPeerTrackingProxy(bearer_, registry_,
                                ForwardingCompanion::CreatePeerTrackingClient(channel));
  }

 private:
  const common::LoggerBearer& bearer_;
  const std::shared_ptr<peer::PeerService> registry_;
};

// The tracker client with the companion set: the root tracker is called directly, the reporting
// tracker it redirects to through the mirror, whose registry sees the caller's tokens.
TEST_F(PeerTrackingProxyTest, TrackerClientMirrorsThroughItsCompanion) {
  auto a = client::testing::FakeTracker::Start(pki_);
  ASSERT_TRUE(a);
  auto registered = [](std::vector<std::string> topology) {
    auto reply = std::make_shared<pb::RegisterPeerResponse>();
    reply->mutable_peer_config()->set_revision(1);
    reply->mutable_peer_config()->set_bytes(
        "p2p:\n  peer:\n    reportAvailabilityIntervalMillis: 100\n");
    for (const auto& url : topology) reply->mutable_topology()->add_trackers()->add_urls(url);
    return reply;
  };
  tracker_->SetReply("RegisterPeer", registered({a->TlsAddress()}));
  a->SetReply("RegisterPeer", registered({}));
  auto config = NewConfigService(Builder().WatchFolder(home_.Path() + "/watch"));
  auto service = NewTrackerService(
      ctx_, config, bearer_, storage::file::NewBitfieldStorageService(ctx_, config, bearer_),
      std::make_shared<client::testing::FixedRoots>(pki_->CaPem()),
      std::make_shared<client::testing::FixedSystemToken>(),
      NewTrackerConnector(pb::PeerTrackingResource::NewStub(TrustedTlsChannel()),
                          tracker_->TlsAddress()),
      std::shared_ptr<common::bundles::Service>(common::bundles::NewService()));
  service->SetCompanionTracker(ctx_, std::make_shared<MirroringCompanion>(bearer_, registry_));

  ASSERT_TRUE(service->RegisterOnTracker(ctx_));
  ASSERT_TRUE(a->WaitForCalls("PeerAvailable", 1, 10s));
  namespace appender = access_client::traceid_appender;
  auto caller = appender::AppendToOutgoingContext(
      client::testing::FixedSystemToken().AttachTokenToContext(
          common::packagetype::NewContext(ctx_, common::packagetype::kDocker)),
      "user-auth", "usr");
  ASSERT_TRUE(service->ReportPiece(caller, std::vector<uint8_t>(32, 1), "m.bin", 2));
  service->Close(ctx_);

  std::map<std::string, std::vector<RecordingRegistry::Seen>> byOp;
  for (const auto& s : registry_->All()) byOp[s.op].push_back(s);
  ASSERT_EQ(byOp["RegisterPeer"].size(), 1u);  // A's alone: the root is called directly
  EXPECT_EQ(byOp["RegisterPeer"][0].systemAuth, "sys-token");
  ASSERT_FALSE(byOp["PeerAvailable"].empty());
  EXPECT_EQ(byOp["PeerAvailable"][0].children, 0);
  ASSERT_EQ(byOp["ReportPiece"].size(), 1u);
  EXPECT_EQ(byOp["ReportPiece"][0].packageType, "");
  EXPECT_EQ(byOp["ReportPiece"][0].systemAuth, "sys-token");
  EXPECT_EQ(byOp["ReportPiece"][0].userAuth, "usr");
  EXPECT_EQ(byOp["PeerUnavailable"].size(), 1u);

  EXPECT_EQ(tracker_->Calls("RegisterPeer").size(), 1u);
  auto pieces = a->Calls("ReportPiece");
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(dynamic_cast<const pb::ReportPieceRequest&>(*pieces[0].request).package_type(),
            "Docker");
  EXPECT_EQ(a->Calls("PeerUnavailable").size(), 1u);
  EXPECT_TRUE(tracker_->Calls("ReportPiece").empty());
}

}  // namespace
}  // namespace p2p::client::tracker
