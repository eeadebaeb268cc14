// The tracker's REST operations. Each service that brings routes adds its operation here as it
// comes; today: GET "/tracker/join", the stored join key, answered by any node, and POST
// "/tracker/generate", a new join key, answered by the leader.
//
//   auto handler = NewTrackerHandler(config, bearer, haService);
//   auto rest = InitTrackerHttpRouter(ctx, logger, trackerServiceId, handler, auth);
//
// Thread safety: keeps no mutable state; requests run concurrently.
#pragma once

#include "p2p/common/logging/logging.h"
#include "p2p/tracker/config/tracker_config.h"
#include "p2p/tracker/rest/tracker_handler.h"
#include "p2p/tracker/service/ha/ha_service.h"

namespace p2p::tracker::rest {

// Logger "trackerHandler"; builds its HaRestHandler (logger "haRestHandler") from the node id,
// the self address and the router URL of the configuration.
TrackerHandlerPtr NewTrackerHandler(p2p::tracker::config::TrackerConfigPtr config,
                                    const p2p::common::LoggerBearer& bearer,
                                    p2p::tracker::service::ha::HaServicePtr haService);

}  // namespace p2p::tracker::rest
