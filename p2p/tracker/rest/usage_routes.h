// GET "/tracker/usage": the cluster's traffic totals (GetTraffic of the usage recorder), answered
// by whichever node receives it. Reply 200
//   {"collect_timestamp","download_size","months":[{"month","year","value"} x2],
//    "years":[{"year","value"} x2],"service_id"}
// or, when the totals cannot be read, the line "Error getting traffic %+v" and 500 with the body
// null.
//
// Thread safety: the route keeps no state; requests run concurrently.
#pragma once

#include "commons/log/logger.h"
#include "p2p/tracker/rest/tracker_handler.h"
#include "p2p/tracker/service/usage_recorder/usage_recorder.h"

namespace p2p::tracker::rest {

Route GetUsageRoute(commons::log::LoggerPtr logger,
                    p2p::tracker::service::usage_recorder::ServicePtr usageService);

}  // namespace p2p::tracker::rest
