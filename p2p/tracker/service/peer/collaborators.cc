#include "p2p/tracker/service/peer/collaborators.h"

#include "commons/base/format.h"

namespace p2p::tracker::service::peer {
namespace {

class NoDistributionService final : public DistributionService {
 public:
  void UpdateBundles(std::string_view, std::string_view,
                     const std::vector<PeerSnapshot>&) override {}
  void UpdateChildrenData(
      const commons::Context&,
      const google::protobuf::RepeatedPtrField<tracker_pb::PeerDistributionStatus>&) override {}
  std::vector<p2p::common::bundles::InternalBundleDescriptorPtr> GetOngoingReleaseBundles(
      std::string_view, std::string_view) override {
    return {};
  }
  commons::Status UpdateFileAdded(const commons::Context&, std::string_view peerUrl,
                                  std::string_view) override {
    return noStatusSet(peerUrl);
  }
  commons::Status UpdateFileDeleted(const commons::Context&, std::string_view peerUrl,
                                    std::string_view) override {
    return noStatusSet(peerUrl);
  }
  p2p::common::bundles::State GetBundleStatePerPeer(std::string_view, std::string_view) override {
    return p2p::common::bundles::State::Unknown;
  }

 private:
  static commons::Status noStatusSet(std::string_view peerUrl) {
    return commons::Unexpected(commons::Errorf("no status set for peer %s", peerUrl));
  }
};

class NoNetworkInspectService final : public NetworkInspectService {
 public:
  std::optional<tracker_pb::PeerNetworkInspectDescriptor> AssignTest(const commons::Context&,
                                                                     std::string_view) override {
    return std::nullopt;
  }
};

}  // namespace

DistributionServicePtr NewNoDistributionService() {
  return std::make_shared<NoDistributionService>();
}

NetworkInspectServicePtr NewNoNetworkInspectService() {
  return std::make_shared<NoNetworkInspectService>();
}

}  // namespace p2p::tracker::service::peer
