// The bridge between a peer's tracker client (which talks to the tracker above) and the lean
// tracker that the peer runs in its own process for the peers below it.
//
// Up: each availability report of the tracker client carries GetPeerSnapshots (converted with
// ConvertChildrenSnapshot) as children_peers_availability and GetDistributionStatus as statuses.
// Down: the reply's peers_availability goes to UpdatePeersAvailable, each announced release
// bundle (token verified, files paired with their download tokens) to UpdateBundle, and every
// managed configuration of the peer to UpdateDynamicConfig.
//
// Contract for implementations:
// - Calls overlap. The availability reporter (one task: snapshots, statuses, availability,
//   bundles), the registration path when the tracker client connects to another address (another
//   task) and the configuration listener ("leanTrackerService") call at any time; an
//   implementation guards its own state.
// - GetPeerSnapshots returns what was collected since the previous call and takes it out as it
//   returns it: per peer address the latest snapshot, each once, so that a snapshot collected
//   while a report is being built goes out in that report or the next, never in none; a second
//   call with nothing collected in between returns an empty list.
// - CreatePeerTrackingClient is called on each connection to a tracker address other than the
//   current one; the client it returns delivers every call to the tracker at the other end and
//   returns that tracker's reply or error unchanged (a lean tracker may mirror the calls into its
//   own registry first, but a local failure never changes the outcome).
// - UpdatePeersAvailable replaces a known peer's record only with a later last-seen time.
// - UpdateBundle and UpdateDynamicConfig report failure by their error; the caller logs it and
//   goes on.
//
// Until the peer hands its lean tracker over, the tracker client uses NewDefaultLeanTrackerService:
// the plain generated client, empty lists, no errors, nothing done.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/common/bundles/release_bundle.h"
#include "p2p/common/model/snapshot.h"
#include "p2p/common/protocols/peer_tracking.pb.h"
#include "p2p/common/protocols/peer_tracking_client.h"

namespace p2p::common::config {
class ClientConfig;  // the managed peer configuration (config/client_config.h)
}  // namespace p2p::common::config

namespace p2p::common::bridge {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;

class LeanTrackerService {
 public:
  virtual ~LeanTrackerService() = default;

  virtual std::unique_ptr<protocols::PeerTrackingClient> CreatePeerTrackingClient(
      const std::shared_ptr<grpc::ChannelInterface>& channel) = 0;
  // Per followed peer, the state of every bundle the lean tracker knows for it.
  virtual std::vector<tracker_pb::PeerDistributionStatus> GetDistributionStatus(
      const commons::Context& ctx) = 0;
  virtual std::vector<model::peer_tracking::PeerSnapshot> GetPeerSnapshots(
      const commons::Context& ctx) = 0;
  virtual commons::Status UpdateBundle(const commons::Context& ctx,
                                       bundles::InternalBundleDescriptorPtr bundle) = 0;
  virtual commons::Status UpdateDynamicConfig(
      const commons::Context& ctx, const config::ClientConfig& config) = 0;
  virtual void UpdatePeersAvailable(const commons::Context& ctx,
                                    std::vector<model::peer_tracking::PeerSnapshot> peers) = 0;
};

using LeanTrackerServicePtr = std::shared_ptr<LeanTrackerService>;

// A context that carries the peer's own system token as outgoing "system-auth".
using SystemTokenAttach = std::function<commons::Context(const commons::Context& ctx)>;
// Fetches `filePath` into the peer's own cache on behalf of `requester` (an address or a label for
// logs and traffic records); the context carries the download token to use.
using DownloadFunc = std::function<commons::Status(
    const commons::Context& ctx, std::string_view requester, std::string_view filePath)>;

LeanTrackerServicePtr NewDefaultLeanTrackerService();

}  // namespace p2p::common::bridge
