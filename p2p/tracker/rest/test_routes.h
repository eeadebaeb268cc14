// POST "/tracker/test": an administrator's network-test order, answered by the leader.
//
// Body: the JSON of NetworkInspectDescriptor (network_inspect_service.h). A body that cannot be
// read is answered 400 and starts nothing; otherwise the order goes to Conduct with the snapshots
// of the peers seen within the leeway: 500 when it fails, else 200; never a body.
//
// The body carries the caller's Authorization: neither it nor the parser's text goes to the log.
//
// Thread safety: the route keeps no state; requests run concurrently.
#pragma once

#include "commons/log/logger.h"
#include "p2p/tracker/rest/tracker_handler.h"
#include "p2p/tracker/service/inspect/network_inspect_service.h"
#include "p2p/tracker/service/peer/peer_service.h"

namespace p2p::tracker::rest {

// A test order is a small record; more is refused unread.
inline constexpr size_t kMaxTestOrderBytes = 64 << 10;

Route GetTestRoute(commons::log::LoggerPtr logger,
                   p2p::tracker::service::peer::PeerServicePtr peerService,
                   p2p::tracker::service::inspect::NetworkInspectServicePtr testService);

}  // namespace p2p::tracker::rest
