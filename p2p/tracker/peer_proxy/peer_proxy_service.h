// The follower's side of the eight peer-tracking calls: each goes, as it came, to the leader
// through a GrpcProxy, and the leader's reply, or its status and message, comes back unchanged.
//
//   auto proxy = proxy::NewGrpcProxy(ctx, bearer, haService, connection,
//                                    "com.tarvos.p2p.v1.tracker.PeerTrackingResource");
//   auto forwarding = NewPeerProxyService(ctx, bearer, proxy);
//
// The caller's cancellation ends the forwarded attempt. Thread safety: calls run concurrently.
#pragma once

#include <memory>

#include "commons/base/context.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/protocols/peer_tracking.grpc.pb.h"
#include "p2p/tracker/proxy/grpc_proxy.h"

namespace p2p::tracker::peer_proxy {

inline constexpr char kPeerTrackingResource[] = "com.tarvos.p2p.v1.tracker.PeerTrackingResource";

// Logger "peer-proxy-logger".
std::shared_ptr<com::tarvos::p2p::v1::tracker::PeerTrackingResource::Service> NewPeerProxyService(
    const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
    p2p::tracker::proxy::GrpcProxyPtr proxy);

}  // namespace p2p::tracker::peer_proxy
