// Release-bundle distribution: which bundles are announced (the bundle map: id to the last
// accepted add or delete), how far each has got at every peer (the recorder: peer URL to that
// peer's StatusSet), and the trees and statistics the REST API shows.
//
//   auto distribution = NewService(config, bearer, topology, auth);
//   distribution->AddBundle(ctx, descriptor);                  // REST announcement
//   distribution->UpdateBundles(peerUrl, group, children);     // every heartbeat
//   distribution->GetOngoingReleaseBundles(peerUrl, group);    // into the heartbeat reply
//
// An add may replace a stored delete only when every peer that knows the bundle is Unknown, a
// delete may replace a stored add only when every such peer is Done; otherwise the error
// "previous ongoing <state> bundle opration for RB <id> has not finished yet on peer <url>"
// comes back. A second add (or delete) of the same id changes nothing. Nothing is ever removed
// from the recorder or the bundle map; all of it lives in memory.
//
// Thread safety: any task may call any operation. The bundle map's write lock is held while its
// finished test walks the recorder and reads each status under its own lock; a set or a status is
// created in one load-or-store. The registry calls in under a peer's lock: nothing here calls
// back into the registry.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/common/authentication/peer_auth_service.h"
#include "p2p/common/bundles/release_bundle.h"
#include "p2p/common/logging/logging.h"
#include "p2p/tracker/config/tracker_config.h"
#include "p2p/tracker/service/peer/collaborators.h"
#include "p2p/tracker/service/topology/status.h"
#include "p2p/tracker/service/topology/topology.h"

namespace p2p::tracker::service::distribution {

namespace bundles = p2p::common::bundles;
using p2p::common::model::peer_tracking::PeerSnapshot;
using p2p::tracker::service::topology::PeerStatusDto;

class Service : public p2p::tracker::service::peer::DistributionService {
 public:
  // The bundle map's error unchanged, else success (also when refused as under way).
  virtual commons::Status AddBundle(const commons::Context& ctx,
                                    bundles::InternalBundleDescriptorPtr descriptor) = 0;
  virtual commons::Status DeleteBundle(const commons::Context& ctx,
                                       bundles::InternalBundleDescriptorPtr descriptor) = 0;
  // One record per relevant bundle over the snapshots of the group.
  virtual std::vector<bundles::DistributionStatus> GetBundlesStatisticsPerGroup(
      const commons::Context& ctx, const std::string& groupId,
      const std::vector<PeerSnapshot>& snapshots) = 0;
  // In no fixed order.
  virtual std::vector<PeerStatusDto> GetStatus() = 0;
  virtual topology::GroupNodePtr GetTopology(const commons::Context& ctx,
                                             const std::vector<PeerSnapshot>& snapshots) = 0;
  virtual topology::GroupRBPtr GetTopologyReleaseBundleStatusById(
      const commons::Context& ctx, const std::vector<PeerSnapshot>& snapshots,
      const std::string& bundleName, const std::string& bundleVersion) = 0;
  // Fills each artifact's DownloadToken of `model` (one token request per file, with
  // `authorization` as the caller's header) and builds the add descriptor; the first token
  // failure comes back unchanged.
  virtual commons::Result<bundles::InternalBundleDescriptorPtr> ToInternalBundleDescriptor(
      const commons::Context& ctx, std::string_view authorization,
      bundles::ReleaseBundleModel& model, const bundles::ReleaseBundleMessage& message) = 0;
  // By the descriptor's action; "bundle %s has unexpected action: %d" for another.
  virtual commons::Status UpdateBundle(const commons::Context& ctx,
                                       bundles::InternalBundleDescriptorPtr descriptor) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// Logger "topology-service"; the group is the configuration's GetSelfGroup, read once.
ServicePtr NewService(p2p::tracker::config::TrackerConfigPtr config,
                      const p2p::common::LoggerBearer& bearer, topology::ServicePtr topology,
                      p2p::common::authentication::PeerAuthServicePtr auth);

}  // namespace p2p::tracker::service::distribution
