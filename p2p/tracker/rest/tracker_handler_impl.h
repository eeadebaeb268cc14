// The tracker's REST operations. Each service that brings routes adds its operation here as it
// comes; today: GET "/tracker/join", the stored join key, answered by any node, POST
// "/tracker/generate", a new join key, answered by the leader, the managed peer configuration's
// three routes (peers_config_routes.h), GET "/tracker/peers" (peers_routes.h) when a peer
// registry is given, with the release-bundle routes and the group tree (bundle_routes.h) when the
// access client is given too, GET "/tracker/usage" (usage_routes.h, any node) when a usage
// recorder is given, and POST "/tracker/test" (test_routes.h) when a registry and a network-test
// service are.
//
//   auto handler = NewTrackerHandler(config, bearer, haService, peerConfig, home->DataDir());
//   auto rest = InitTrackerHttpRouter(ctx, logger, trackerServiceId, handler, auth);
//
// Thread safety: keeps no mutable state; requests run concurrently.
#pragma once

#include <string>

#include "p2p/common/logging/logging.h"
#include "p2p/tracker/client/config/config_service.h"
#include "p2p/tracker/config/tracker_config.h"
#include "p2p/tracker/rest/tracker_handler.h"
#include "p2p/tracker/service/distribution/distribution_service.h"
#include "p2p/tracker/service/ha/ha_service.h"
#include "p2p/tracker/service/inspect/network_inspect_service.h"
#include "p2p/tracker/service/peer/collaborators.h"
#include "p2p/tracker/service/peer/peer_service.h"
#include "p2p/tracker/service/usage_recorder/usage_recorder.h"

namespace p2p::tracker::rest {

// Logger "trackerHandler"; builds its HaRestHandler (logger "haRestHandler") from the node id,
// the self address and the router URL of the configuration. `uploadDir` holds the temporary files
// of configuration uploads.
TrackerHandlerPtr NewTrackerHandler(
    p2p::tracker::config::TrackerConfigPtr config, const p2p::common::LoggerBearer& bearer,
    p2p::tracker::service::ha::HaServicePtr haService,
    p2p::tracker::client::config::ServicePtr clientConfigService, std::string uploadDir,
    p2p::tracker::service::peer::PeerServicePtr peerService = nullptr,
    p2p::tracker::service::distribution::ServicePtr distributionService = nullptr,
    p2p::common::access_wrapper::AccessWrapperPtr access = nullptr,
    p2p::tracker::service::usage_recorder::ServicePtr usageService = nullptr,
    p2p::tracker::service::inspect::NetworkInspectServicePtr testService = nullptr);

}  // namespace p2p::tracker::rest
