// The request router of ferrant's HTTP API: which path goes to which handler, and the protection
// in front of them.
//
//   "/api/v1/blobinfo/new", "/api/v1/replicate", "/api/v1/bulk/upload/blob",
//   "/api/v2/bulk/upload/blob", "/api/v1/upload/blob", "/api/v1/existing/parts"
//                                 transfer handlers, behind caller authentication
//   "/api/v3/p2p/configuration"   OnP2pConfig, behind an administrator's access token
//   "/api/v1/ping"                Ping
//   "/api/v3/p2p/" and below      the tracker slot (404 until a tracker handler is set)
//   anything else                 404 "404 page not found\n"
// Paths match exactly and for every method; the exact configuration route wins over the prefix.
//
// Caller authentication (unless the provider is off): a missing or empty Authorization header
// gets 401 with the JSON error body "authentication is required"; otherwise Depotry's check at
// depotry_base_url + "/api/ferrant/authorized" decides (services/auth/caller_auth.h), and a
// refusal is answered with its status and text as the whole body. Neither sets a content type.
//
// Administrator token: the bearer token is checked by the token service within the request's
// context (the service bounds each check); any failure, and every request when there is no token
// service (no access client), is answered 403 with Content-Type "application/json" and the JSON
// error body "Token authentication failed for request for <url> from <remote>: <cause>", logged
// at warn level.
//
// Thread safety: the router is built once and then serves any number of requests at once; the
// tracker slot may be filled from another thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "ferrant/services/auth/caller_auth.h"
#include "ferrant/services/auth/token_service.h"
#include "platform/http/router.h"

namespace ferrant::server {

using platform::http::Handler;

// The handlers of the transfer routes; an empty one answers 501 with an empty body.
struct TransferHandlers {
  Handler OnCalcBlobInfo;
  Handler OnReplicate;
  Handler OnBulkPartUpload;
  Handler OnBulkPartUploadV2;
  Handler OnBlobUpload;
  Handler OnExistingParts;
};

// The slot behind "/api/v3/p2p/": the tracker's REST handler once it runs, 404 until then.
class TrackerHandlerWrapper {
 public:
  void Set(Handler handler);
  void Serve(platform::http::Request& r, platform::http::ResponseWriter& w) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Handler> handler_;
};

struct HttpServiceOptions {
  // Depotry's base URL; the check URL is this followed directly by "/api/ferrant/authorized".
  std::string depotry_base_url;
  // The authentication provider; empty or "None" turns caller authentication off.
  std::string authentication_provider;
  // Read at each request of the configuration route; null reads false.
  std::function<bool()> is_p2p_tracker_enabled;
  // Null when there is no access client: the configuration route refuses every request.
  std::shared_ptr<services::auth::TokenService> token_service;
  // Null: the process-wide authenticator over the internal client.
  std::shared_ptr<services::auth::CallerAuthenticator> authenticator;
  TransferHandlers transfer;
  // Null: an empty slot of the router's own.
  std::shared_ptr<TrackerHandlerWrapper> tracker;
};

// The router of the API; serve it with platform::http::AsHandler.
commons::Result<std::shared_ptr<const platform::http::Router>> NewFerrantHttpHandler(
    HttpServiceOptions options);

// The caller-authentication wrapper of the transfer routes.
Handler authenticationFilter(const HttpServiceOptions& options, Handler handler);
// The administrator-token wrapper of the configuration route.
Handler assertTokenFunc(const HttpServiceOptions& options, Handler handler);
// 200 "OK" for every method.
void Ping(platform::http::Request& r, platform::http::ResponseWriter& w);
// 200 {"enabled":true|false}, the flag read at each request.
Handler OnP2pConfig(std::function<bool()> isP2pTrackerEnabled);

}  // namespace ferrant::server
