#include "p2p/tracker/rest/router.h"

#include <memory>
#include <utility>

#include "commons/base/format.h"
#include "p2p/common/authentication/bearer.h"
#include "p2p/common/errors/error_response.h"

namespace p2p::tracker::rest {
namespace {

namespace http = platform::http;
using p2p::common::authentication::FromRequest;
using p2p::common::authentication::TrackerAuthServicePtr;

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

void WriteErrorBody(http::ResponseWriter& w, int status, std::string_view message) {
  w.Headers().Set("Content-Type", std::string(kJsonContentType));
  w.SetStatus(status);
  (void)w.Write(p2p::common::errors::GetErrorResponseBytes(status, message));
}

}  // namespace

std::string ToUpperFirstLetter(std::string_view text) {
  std::string out(text);
  if (out.size() < 2) {
    for (char& c : out) c = UpperAscii(c);
  } else {
    out[0] = UpperAscii(out[0]);
  }
  return out;
}

void Abort(commons::log::Logger& logger, http::Request& r, http::ResponseWriter& w,
           const commons::Error& err, std::string_view words) {
  const std::string message = commons::Sprintf(
      "token authentication failed to %s for request from %s: %v", words, r.Target(), err);
  logger.Warningfc(r.Ctx(), "%s", ToUpperFirstLetter(message));
  WriteErrorBody(w, 403, message);
}

void WriteErrorResponse(commons::log::Logger& logger, http::Request& r, http::ResponseWriter& w,
                        const commons::Error& err, int status) {
  logger.Errorfc(r.Ctx(), "Failed handling %s %s with error: %+v", r.Method(), r.Path(), err);
  WriteErrorBody(w, status, commons::Sprintf("error occured: %v", err));
}

http::Middleware AssertTokenFunc(commons::log::LoggerPtr logger,
                                 access_client::models::ServiceId trackerServiceId,
                                 TrackerAuthServicePtr auth) {
  return [logger = std::move(logger), id = std::move(trackerServiceId),
          auth = std::move(auth)](http::Handler next) -> http::Handler {
    return [logger, id, auth, next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
      auto token = FromRequest(r);
      if (!token) {
        Abort(*logger, r, w, token.error(), "parse token");
        return;
      }
      if (auto s = auth->AssertToken(r.Ctx(), *token, id); !s) {
        Abort(*logger, r, w, s.error(), "assert token");
        return;
      }
      next(r, w);
    };
  };
}

http::Handler InitTrackerHttpRouter(const commons::Context& ctx, commons::log::LoggerPtr logger,
                                    access_client::models::ServiceId trackerServiceId,
                                    TrackerHandlerPtr trackerHandler, TrackerAuthServicePtr auth) {
  auto router = std::make_shared<http::Router>();
  router->Use(http::RequestLog());
  router->Use(AssertTokenFunc(logger, std::move(trackerServiceId), std::move(auth)));
  http::RouteGroup group = router->Group(kApiGroup);
  HaRestHandlerPtr leaderGate = trackerHandler->GetHaRestHandler();
  for (Route& route : trackerHandler->Routes()) {
    p2p::common::handler::InternalHandler handle = std::move(route.handle);
    if (route.leaderOnly) {
      handle = [leaderGate, body = std::move(handle)](p2p::common::handler::InternalContext& c) {
        leaderGate->Handle(c, body);
      };
    }
    auto registered =
        group.Handle(route.method, route.path, p2p::common::handler::CastContext({handle}));
    if (!registered) {
      logger->Errorfc(ctx, "Cannot register %s %s: %v", route.method, route.path,
                      registered.error());
    }
  }
  logger->Debugfc(ctx, "HTTP router is set for tracker");
  return [router, logger](http::Request& r, http::ResponseWriter& w) {
    logger->Debugfc(r.Ctx(), "Tracker received HTTP request from %s for %s", r.RemoteAddr(),
                    r.Target());
    router->Serve(r, w);
  };
}

}  // namespace p2p::tracker::rest
