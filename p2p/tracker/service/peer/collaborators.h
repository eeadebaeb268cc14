// What the peer registry asks of its neighbours: the release-bundle distribution service and the
// network-test service. The registry calls them while it holds a peer's lock, so an
// implementation must never call back into the registry, and may take its own locks there
// (they nest inside the peer's lock, never around it).
//
// Until those services exist the start-up wires the implementations below, which keep nothing:
// no bundles, no test order, and "no status set" for every file update.
//
// Thread safety: every operation may be called from any task.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/common/bundles/release_bundle.h"
#include "p2p/common/model/snapshot.h"
#include "p2p/common/protocols/peer_tracking.pb.h"

namespace p2p::tracker::service::peer {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using p2p::common::model::peer_tracking::PeerSnapshot;

class DistributionService {
 public:
  virtual ~DistributionService() = default;
  // Adds a Pending status for every announced bundle meant for the peer's group or one of its
  // children's groups that the peer does not have yet.
  virtual void UpdateBundles(std::string_view peerUrl, std::string_view group,
                             const std::vector<PeerSnapshot>& children) = 0;
  // Records what a lean tracker reports of its children.
  virtual void UpdateChildrenData(
      const commons::Context& ctx,
      const google::protobuf::RepeatedPtrField<tracker_pb::PeerDistributionStatus>& statuses) = 0;
  virtual std::vector<p2p::common::bundles::InternalBundleDescriptorPtr> GetOngoingReleaseBundles(
      std::string_view peerUrl, std::string_view group) = 0;
  // Both fail when no status set is kept for the peer.
  virtual commons::Status UpdateFileAdded(const commons::Context& ctx, std::string_view peerUrl,
                                          std::string_view path) = 0;
  virtual commons::Status UpdateFileDeleted(const commons::Context& ctx, std::string_view peerUrl,
                                            std::string_view path) = 0;
  // Unknown when the peer has no such bundle or the id is empty.
  virtual p2p::common::bundles::State GetBundleStatePerPeer(std::string_view peerUrl,
                                                            std::string_view bundleId) = 0;
};
using DistributionServicePtr = std::shared_ptr<DistributionService>;

class NetworkInspectService {
 public:
  virtual ~NetworkInspectService() = default;
  // The test order for this peer, or none.
  virtual std::optional<tracker_pb::PeerNetworkInspectDescriptor> AssignTest(
      const commons::Context& ctx, std::string_view peerUrl) = 0;
};
using NetworkInspectServicePtr = std::shared_ptr<NetworkInspectService>;

DistributionServicePtr NewNoDistributionService();
NetworkInspectServicePtr NewNoNetworkInspectService();

}  // namespace p2p::tracker::service::peer
