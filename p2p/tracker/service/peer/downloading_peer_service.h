// The lean tracker's peer registry: the tracker's registry with one addition. When a child's
// request for the peers of a file finds none, this peer fetches the file itself, on behalf of the
// child, so that the child's next request finds this peer holding it.
//
//   PeerServiceFactory factory = GetDownloadingPeerServiceFactory(ctx, bearer, attach, download);
//   auto peers = factory(NewPeerService(...));
//
// Every operation goes to the wrapped registry unchanged. GetPeersInfo returns the wrapped reply
// (or its error, which starts nothing); when that reply lists no peer it first starts a detached
// task that calls `download` with a context of its own: derived from the factory's `ctx` (so the
// peer's shutdown ends it), never from the child's call, carrying the child's first "user-auth"
// value and, through `attach`, the peer's "system-auth". Nothing waits for that task; each empty
// reply starts one, and `download` is expected to share or skip repeated requests of a file.
//
// Thread safety: keeps no state of its own; the wrapped registry guards its own.
#pragma once

#include "commons/base/context.h"
#include "p2p/common/bridge/lean_tracker_service.h"
#include "p2p/common/logging/logging.h"
#include "p2p/tracker/service/peer/peer_service.h"

namespace p2p::tracker::service::peer {

// Logger "downloading-peer-service".
PeerServicePtr NewDownloadingPeerService(const commons::Context& ctx, PeerServicePtr wrapped,
                                         const p2p::common::LoggerBearer& bearer,
                                         p2p::common::bridge::SystemTokenAttach attach,
                                         p2p::common::bridge::DownloadFunc download);

PeerServiceFactory GetDownloadingPeerServiceFactory(const commons::Context& ctx,
                                                    const p2p::common::LoggerBearer& bearer,
                                                    p2p::common::bridge::SystemTokenAttach attach,
                                                    p2p::common::bridge::DownloadFunc download);

}  // namespace p2p::tracker::service::peer
