// The tracker's gRPC handlers of the peer-tracking calls: "PeerTrackingResource" (the eight
// calls of the peers) and "TrackerPeersResource" (other tracker nodes reporting themselves).
//
//   auto peerHandler = InitPeerHandler(ctx, bearer, peerService, haService);
//   auto trackerPeerHandler = NewTrackerPeerHandler(ctx, bearer, peerService);
//
// The peer handler answers on the leader through the peer registry, timestamps turned into points
// in time with FromUnix. On a follower every call goes, as it came, to the forwarding service that
// the follower switch builds over its connection to the leader (`proxyFactory`; without one, a
// follower answers UNIMPLEMENTED). The leader switch empties the registry (Refresh).
//
// A first PeersInfo may sleep up to 3 s in its call's thread (the slow-down of bursts). gRPC's
// synchronous server starts another thread whenever no poller is free, bounded only by the
// server's resource quota, which the tracker leaves unset; so sleepers never hold up heartbeats
// and reports. The sleep ends when the caller cancels.
//
// Errors reach the caller through rpc::ToGrpcStatus: the registry's plain errors, token refusals
// included, as UNKNOWN with their text.
//
// Thread safety: calls run concurrently; the mode (follower flag and forwarding service) is one
// immutable pair replaced whole by the switches, which the cluster service runs one at a time. A
// call that took the previous pair finishes on it: closing the previous connection only releases
// the handler's reference, and the forwarding service holds its own, so the channel lives until
// that call lets go and the call is not failed by the switch.
#pragma once

#include <functional>
#include <memory>

#include "commons/base/context.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/protocols/peer_tracking.grpc.pb.h"
#include "p2p/common/protocols/tracker_peer_tracking.grpc.pb.h"
#include "p2p/tracker/service/ha/ha_service.h"
#include "p2p/tracker/service/peer/peer_service.h"

namespace grpc {
class Channel;
}

namespace p2p::tracker::handler {

using PeerTrackingResourceServer = com::tarvos::p2p::v1::tracker::PeerTrackingResource::Service;
using TrackerPeersResourceServer = com::tarvos::p2p::v1::tracker::TrackerPeersResource::Service;

// Builds the service that forwards every peer-tracking call over the connection to the leader.
using PeerProxyFactory = std::function<std::shared_ptr<PeerTrackingResourceServer>(
    const commons::Context& ctx, std::shared_ptr<grpc::Channel> connection)>;

// Logger "resource". Registers with `haService` the follower switch, then the leader switch.
std::shared_ptr<PeerTrackingResourceServer> InitPeerHandler(
    const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
    p2p::tracker::service::peer::PeerServicePtr peerService,
    p2p::tracker::service::ha::HaService& haService, PeerProxyFactory proxyFactory = {});

// Logger "tracker-peer-handler". Answered by whichever node receives it.
std::shared_ptr<TrackerPeersResourceServer> NewTrackerPeerHandler(
    const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
    p2p::tracker::service::peer::PeerServicePtr peerService);

}  // namespace p2p::tracker::handler
