#include "p2p/common/bridge/lean_tracker_service.h"

namespace p2p::common::bridge {
namespace {

class DefaultLeanTrackerService final : public LeanTrackerService {
 public:
  std::unique_ptr<protocols::PeerTrackingClient> CreatePeerTrackingClient(
      const std::shared_ptr<grpc::ChannelInterface>& channel) override {
    return protocols::NewPeerTrackingResourceClient(channel);
  }
  std::vector<tracker_pb::PeerDistributionStatus> GetDistributionStatus(
      const commons::Context&) override {
    return {};
  }
  std::vector<model::peer_tracking::PeerSnapshot> GetPeerSnapshots(
      const commons::Context&) override {
    return {};
  }
  commons::Status UpdateBundle(const commons::Context&,
                               bundles::InternalBundleDescriptorPtr) override {
    return {};
  }
  commons::Status UpdateDynamicConfig(const commons::Context&,
                                      const config::ClientConfig&) override {
    return {};
  }
  void UpdatePeersAvailable(const commons::Context&,
                            std::vector<model::peer_tracking::PeerSnapshot>) override {}
};

}  // namespace

LeanTrackerServicePtr NewDefaultLeanTrackerService() {
  return std::make_shared<DefaultLeanTrackerService>();
}

}  // namespace p2p::common::bridge
