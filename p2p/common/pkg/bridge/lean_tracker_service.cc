#include "p2p/common/pkg/bridge/lean_tracker_service.h"

namespace p2p::common::bridge {
namespace {

class defaultLeanTrackerService final : public LeanTrackerService {
 public:
  std::unique_ptr<model::PeerTrackingClient> CreatePeerTrackingClient(
      const std::shared_ptr<grpc::ChannelInterface>& channel) override {
    return model::NewPeerTrackingResourceClient(channel);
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
                               model::InternalBundleDescriptorPtr) override {
    return {};
  }
  commons::Status UpdateDynamicConfig(const commons::Context&,
                                      const dynamic::ClientConfig&) override {
    return {};
  }
  void UpdatePeersAvailable(const commons::Context&,
                            std::vector<model::peer_tracking::PeerSnapshot>) override {}
};

}  // namespace

LeanTrackerServicePtr NewDefaultLeanTrackerService() {
  return std::make_shared<defaultLeanTrackerService>();
}

}  // namespace p2p::common::bridge
