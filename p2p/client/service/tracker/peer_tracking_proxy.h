// The peer-tracking client that mirrors the peer's state-changing calls into its own lean
// tracker's registry before it sends them on to the real tracker, so the lean tracker knows this
// peer's files as well as those of the peers below it.
//
//   auto client = NewPeerTrackingProxy(bearer, leanRegistry, NewPeerTrackingResourceClient(ch));
//
// For RegisterPeer, PeerAvailable, PeerUnavailable, ReportPiece, ReportFile and ReportDeletedFile
// the registry is called first with the tokens of the caller's outgoing metadata ("system-auth",
// "user-auth") as incoming metadata, as on a call that came over the network; its failure is only
// logged. The real tracker then gets the unchanged request, and the caller its answer alone.
// PeersInfo, MorePeers and the asynchronous forms only forward. The caller's context is the one
// that access_client::rpc::PrepareClientContext bound to the call; without one, no tokens pass.
//
// Thread safety: as the wrapped client; the registry does its own locking.
#pragma once

#include <memory>

#include "p2p/common/logging/logging.h"
#include "p2p/common/protocols/peer_tracking_client.h"
#include "p2p/tracker/service/peer/peer_service.h"

namespace p2p::client::tracker {

std::unique_ptr<common::protocols::PeerTrackingClient> NewPeerTrackingProxy(
    const common::LoggerBearer& bearer, p2p::tracker::service::peer::PeerServicePtr registry,
    std::unique_ptr<common::protocols::PeerTrackingClient> client);

}  // namespace p2p::client::tracker
