// A follower reports itself to the leader every report period (TrackerPeersResource), so that
// the leader offers this node to peers as a source. The leader does not report.
//
//   auto selfPeer = NewSelfPeerService(ctx, bearer, config, haService, joinService);
//   selfPeer->InitSelfPeerService(ctx);          // the follower and leader reactions
//   closeList.push_back([selfPeer](auto&) { selfPeer->StopReporting(); });
//
// Each follower switch restarts the reporting on the switch's connection: a system token for
// this node's address ("system-auth"), the first report one period after the start, the token
// renewed every token period (a failed renewal ends the reporting until the next switch). One
// report reads the leader revision first, adds the route-to key of the leader, and calls under
// the connection lock with a deadline of one report period, so a leader or router that never
// answers cannot hold the lock that every role switch takes. UNAVAILABLE hands the revision to
// the cluster daemon; other failures are only logged. Stopping ends the reporting task, which
// then releases the connection; a report under way finishes first.
//
// Thread safety: every operation may be called from any task.
#pragma once

#include <functional>
#include <memory>

#include "commons/base/context.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/protocols/tracker_peer_tracking.grpc.pb.h"
#include "p2p/tracker/config/tracker_config.h"
#include "p2p/tracker/service/ha/ha_service.h"
#include "p2p/tracker/service/join_service.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace p2p::tracker::self_peer {

using TrackerPeersClient = com::tarvos::p2p::v1::tracker::TrackerPeersResource::StubInterface;
// Builds the TrackerPeersResource client over a connection.
using TrackerPeerClientFactory =
    std::function<std::shared_ptr<TrackerPeersClient>(std::shared_ptr<grpc::Channel>)>;

// The generated client over the connection.
TrackerPeerClientFactory DefaultTrackerPeerClientFactory();

class SelfPeerService {
 public:
  virtual ~SelfPeerService() = default;
  // Registers the follower reaction (restart the reporting on its connection), then the leader
  // reaction (stop it).
  virtual void InitSelfPeerService(const commons::Context& ctx) = 0;
  // Starts reporting over `connection`; the stop function, or none when no token could be made.
  virtual commons::CancelFunc StartReporting(const commons::Context& ctx,
                                             std::shared_ptr<grpc::Channel> connection,
                                             TrackerPeerClientFactory factory) = 0;
  // Stops the running reporting, if any; idempotent.
  virtual void StopReporting() = 0;
};
using SelfPeerServicePtr = std::shared_ptr<SelfPeerService>;

// Logger "self-peer-service".
SelfPeerServicePtr NewSelfPeerService(
    const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
    p2p::tracker::config::TrackerConfigPtr config,
    p2p::tracker::service::ha::HaServicePtr haService,
    p2p::tracker::service::JoinServicePtr joinService,
    TrackerPeerClientFactory factory = DefaultTrackerPeerClientFactory());

}  // namespace p2p::tracker::self_peer
