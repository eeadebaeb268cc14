// The frame of the tracker's REST API: one HTTP handler that ferrant serves under "/api/v3/p2p/".
//
//   auto handler = InitTrackerHttpRouter(ctx, logger, trackerServiceId, trackerHandler, auth);
//
// Every request, in order: one request line on standard output (platform::http::RequestLog);
// the administrator check (AssertTokenFunc), before any route and also before the answer to a
// path or method that no route takes; then the route of the handler's table under the group
// "/api/v3/p2p", or 404; a leader-only route through Handle of the handler's HaRestHandler. A refused request gets 403 with the JSON error body (Abort); a handler
// that throws gets the server's own 500.
//
// Thread safety: built once at start-up; the handler serves any number of requests at once.
#pragma once

#include <string>
#include <string_view>

#include "access/client/models/service_id.h"
#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "p2p/common/authentication/tracker_auth_service.h"
#include "p2p/tracker/rest/tracker_handler.h"
#include "platform/http/router.h"

namespace p2p::tracker::rest {

inline constexpr std::string_view kApiGroup = "/api/v3/p2p";
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kYamlContentType = "application/x-yaml; charset=utf-8";

// `trackerServiceId` is the tracker's own: only tokens whose audience admits it pass.
platform::http::Handler InitTrackerHttpRouter(
    const commons::Context& ctx, commons::log::LoggerPtr logger,
    access_client::models::ServiceId trackerServiceId, TrackerHandlerPtr trackerHandler,
    p2p::common::authentication::TrackerAuthServicePtr auth);

// The administrator check as router middleware: the bearer token (FromRequest, else Abort with
// "parse token"), then AssertToken for the service id (else Abort with "assert token").
platform::http::Middleware AssertTokenFunc(commons::log::LoggerPtr logger,
                                           access_client::models::ServiceId trackerServiceId,
                                           p2p::common::authentication::TrackerAuthServicePtr auth);

// Answers 403 with the error body whose message is "token authentication failed to <words> for
// request from <path and query>: <error>", and logs that message at warn level with its first
// letter upper-cased. The request goes no further.
void Abort(commons::log::Logger& logger, platform::http::Request& r,
           platform::http::ResponseWriter& w, const commons::Error& err, std::string_view words);

// Logs "Failed handling <method> <path> with error: <error with causes>" at error level and
// answers `status` with the error body "error occured: <error>".
void WriteErrorResponse(commons::log::Logger& logger, platform::http::Request& r,
                        platform::http::ResponseWriter& w, const commons::Error& err, int status);

// A text shorter than two bytes upper-cased whole, else its first byte upper-cased (ASCII).
std::string ToUpperFirstLetter(std::string_view text);

}  // namespace p2p::tracker::rest
