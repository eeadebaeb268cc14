#include "ferrant/server/http_service.h"

#include <string_view>
#include <utility>
#include <vector>

#include "commons/base/format.h"
#include "ferrant/log/logger.h"
#include "p2p/common/authentication/bearer.h"
#include "p2p/common/errors/error_response.h"

namespace ferrant::server {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

void NotImplemented(Request&, ResponseWriter& w) {
  w.SetStatus(501);
  (void)w.Write("");
}

Handler OrNotImplemented(Handler h) { return h ? std::move(h) : Handler(NotImplemented); }

void writeAuthenticationErrorResponse(ResponseWriter& w, const commons::Error& err, int status) {
  w.SetStatus(status);
  (void)w.Write(err.message());
}

void sendError(ResponseWriter& w, const Request& r, const commons::Error& err) {
  std::string message =
      commons::Sprintf("Token authentication failed for request for %s from %s: %v", r.Target(),
                       r.RemoteAddr(), err.message());
  log::Warnf("%s", message);
  w.Headers().Set("Content-Type", "application/json");
  w.SetStatus(403);
  if (auto s = w.Write(p2p::common::errors::GetErrorResponseBytes(403, message)); !s) {
    log::Warnf("Failed to send error response %s to %s: %v", r.Target(), r.RemoteAddr(),
               s.error().message());
  }
}

// Every handler of the table under its path, passed through the wrapper.
commons::Status registerHandlers(platform::http::Router& router,
                                 const std::vector<std::pair<std::string, Handler>>& table,
                                 const std::function<Handler(Handler)>& wrap) {
  for (const auto& [path, handler] : table) {
    if (auto s = router.Handle(path, wrap(handler)); !s) return s;
  }
  return {};
}

Handler identity(Handler h) { return h; }

}  // namespace

void TrackerHandlerWrapper::Set(Handler handler) {
  auto h = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void TrackerHandlerWrapper::Serve(Request& r, ResponseWriter& w) const {
  std::shared_ptr<const Handler> h;
  {
    std::lock_guard lock(mu_);
    h = handler_;
  }
  if (!h) {
    platform::http::NotFound(r, w);
    return;
  }
  (*h)(r, w);
}

Handler authenticationFilter(const HttpServiceOptions& options, Handler handler) {
  if (options.authentication_provider.empty() || options.authentication_provider == "None") {
    return handler;
  }
  std::string url = options.depotry_base_url + "/api/ferrant/authorized";
  auto authenticator = options.authenticator;
  return [url = std::move(url), authenticator, handler = std::move(handler)](Request& r,
                                                                             ResponseWriter& w) {
    std::string authorization = r.HeaderValue("Authorization");
    if (authorization.empty()) {
      w.SetStatus(401);
      (void)w.Write(p2p::common::errors::GetErrorResponseBytes(401, "authentication is required"));
      return;
    }
    services::auth::AuthResult result =
        authenticator ? authenticator->Authenticate(r.Ctx(), url, authorization)
                      : services::auth::Authenticate(r.Ctx(), url, authorization);
    if (result.err) {
      writeAuthenticationErrorResponse(w, *result.err, result.status);
      return;
    }
    handler(r, w);
  };
}

Handler assertTokenFunc(const HttpServiceOptions& options, Handler handler) {
  return [tokens = options.token_service, handler = std::move(handler)](
             Request& r, ResponseWriter& w) {
    log::Infof("Received request for %s from %s", r.Target(), r.RemoteAddr());
    auto token = p2p::common::authentication::FromRequest(r);
    if (!token) {
      sendError(w, r, token.error());
      return;
    }
    if (!tokens) {
      sendError(w, r,
                commons::Errorf(commons::kinds::kUnavailable,
                                "no access client to verify the token: router is disabled"));
      return;
    }
    if (auto s = tokens->AssertToken(r.Ctx(), *token); !s) {
      sendError(w, r, s.error());
      return;
    }
    handler(r, w);
  };
}

void Ping(Request&, ResponseWriter& w) {
  w.SetStatus(200);
  (void)w.Write("OK");
}

Handler OnP2pConfig(std::function<bool()> isP2pTrackerEnabled) {
  return [enabled = std::move(isP2pTrackerEnabled)](Request& r, ResponseWriter& w) {
    bool on = enabled && enabled();
    w.Headers().Set("Content-Type", "application/json");
    w.SetStatus(200);
    if (auto s = w.Write(on ? R"({"enabled":true})" : R"({"enabled":false})"); !s) {
      log::Warnf("Failed to write p2p configuration to %s: %v", r.Host(), s.error().message());
    }
  };
}

commons::Result<std::shared_ptr<const platform::http::Router>> NewFerrantHttpHandler(
    HttpServiceOptions options) {
  if (!options.tracker) options.tracker = std::make_shared<TrackerHandlerWrapper>();
  auto router = std::make_shared<platform::http::Router>();
  const TransferHandlers& t = options.transfer;

  std::vector<std::pair<std::string, Handler>> transfer = {
      {"/api/v1/blobinfo/new", OrNotImplemented(t.OnCalcBlobInfo)},
      {"/api/v1/replicate", OrNotImplemented(t.OnReplicate)},
      {"/api/v1/bulk/upload/blob", OrNotImplemented(t.OnBulkPartUpload)},
      {"/api/v2/bulk/upload/blob", OrNotImplemented(t.OnBulkPartUploadV2)},
      {"/api/v1/upload/blob", OrNotImplemented(t.OnBlobUpload)},
      {"/api/v1/existing/parts", OrNotImplemented(t.OnExistingParts)},
  };
  if (auto s = registerHandlers(*router, transfer,
                                [&](Handler h) { return authenticationFilter(options, h); });
      !s) {
    return commons::Unexpected(s.error());
  }
  if (auto s =
          router->Handle("/api/v3/p2p/configuration",
                         assertTokenFunc(options, OnP2pConfig(options.is_p2p_tracker_enabled)));
      !s) {
    return commons::Unexpected(s.error());
  }
  if (auto s = registerHandlers(*router, {{"/api/v1/ping", Handler(Ping)}}, identity); !s) {
    return commons::Unexpected(s.error());
  }
  auto tracker = options.tracker;
  if (auto s = router->HandlePrefix(
          "/api/v3/p2p/",
          identity([tracker](Request& r, ResponseWriter& w) { tracker->Serve(r, w); }));
      !s) {
    return commons::Unexpected(s.error());
  }
  return std::shared_ptr<const platform::http::Router>(std::move(router));
}

}  // namespace ferrant::server
