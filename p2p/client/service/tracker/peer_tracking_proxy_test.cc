#include "p2p/client/service/tracker/peer_tracking_proxy.h"

#include <gtest/gtest.h>

#include "access/client/rpc/grpc_call.h"
#include "access/client/traceid_appender/call_metadata.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "p2p/client/testing/tracker_test_base.h"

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
    Note(ctx, "PeerAvailable", url).children = children.size();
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
    Note(ctx, "ReportPiece", url).packageType = std::string(type);
    return Answer<pb::ReportPieceResponse>();
  }
  commons::Result<pb::ReportTrackerPeerAvailableResponse> TrackerPeerAvailable(
      const commons::Context&, std::string_view, std::string_view) override {
    return pb::ReportTrackerPeerAvailableResponse();
  }
  void UpdatePeersAvailable(const commons::Context&,
                            const std::vector<peer::PeerSnapshot>&) override {}
  commons::Result<pb::GetPeersInfoResponse> GetPeersInfo(const commons::Context&,
                                                         std::string_view, std::string_view,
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

  bool fail = false;
  std::vector<Seen> seen;

 private:
  Seen& Note(const commons::Context& ctx, std::string op, std::string_view url) {
    namespace appender = access_client::traceid_appender;
    auto first = [&](std::string_view key) {
      auto values = appender::IncomingValues(ctx, key);
      return values.empty() ? std::string() : values[0];
    };
    seen.push_back({std::move(op), std::string(url), "", first("system-auth"), first("user-auth")});
    return seen.back();
  }
  template <class R>
  commons::Result<R> Answer() {
    if (fail) return commons::Unexpected(commons::Error(commons::kinds::kInternal, "registry down"));
    return R();
  }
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

  ASSERT_EQ(registry_->seen.size(), 2u);  // PeersInfo only forwards
  EXPECT_EQ(registry_->seen[0].op, "ReportPiece");
  EXPECT_EQ(registry_->seen[0].packageType, "");
  EXPECT_EQ(registry_->seen[0].systemAuth, "sys");
  EXPECT_EQ(registry_->seen[0].userAuth, "usr");
  EXPECT_EQ(registry_->seen[1].op, "PeerAvailable");
  EXPECT_EQ(registry_->seen[1].children, 0);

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
  std::vector<Case> cases{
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
}

}  // namespace
}  // namespace p2p::client::tracker
