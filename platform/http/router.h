// Request routing: which handler answers which path, and the middleware in front of handlers.
//
// Patterns (matched against the path alone, the query is never part of it):
//   "/api/v1/ping"                 exact
//   "/v2/:name/manifests/:ref"     ":x" captures one non-empty segment
//   "/download/*filename"          "*x" (last) captures the rest with its leading slash ("/a/b")
//   HandlePrefix("/api/v3/p2p/")   the path itself and every path below it
// The most specific route wins: an exact path over a pattern with parameters over a catch-all or
// prefix; between parameter patterns the one with a literal segment where the other captures;
// between catch-alls and prefixes the longer one. A route registered for a method is found only
// by that method (a GET route also answers HEAD); a route for any method by every method. When
// no route takes the path and method, the not-found handler answers (default: 404
// "404 page not found\n").
//
// Middleware wraps a handler: `Use` wraps everything the router answers, not-found included;
// a group's middleware wraps the routes registered through the group. The first middleware
// given runs first.
//
// Thread safety: configure the router before serving; Serve may then run on any number of
// threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commons/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

// Answers one request. A handler may throw: the server logs it and answers 500 when nothing was
// sent yet.
using Handler = std::function<void(Request&, ResponseWriter&)>;
// Wraps a handler into another that runs around it.
using Middleware = std::function<Handler(Handler next)>;

// A middleware that calls `check` first and the handler only when `check` returns true; a check
// that refuses answers the request itself (caller authentication).
Middleware Filter(std::function<bool(Request&, ResponseWriter&)> check);
// `handler` wrapped in `middleware`, the first element outermost.
Handler Chain(Handler handler, const std::vector<Middleware>& middleware);

// Answers with `status`, "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff" and the body `text` followed by a line break.
void Error(ResponseWriter& w, std::string_view text, int status);
// 404 with the body "404 page not found\n".
void NotFound(Request& r, ResponseWriter& w);
// 404 with the body "404 page not found" as it stands and "Content-Type: text/plain".
void BareNotFound(Request& r, ResponseWriter& w);

class RouteGroup;

// The process-wide mode of every router. In debug mode each route registration prints one line
// on standard output, as
//   [HTTP-debug] GET    /api/v1/ping
// ("ANY" for every method, a prefix route with "*" after its slash); release mode, the default,
// prints nothing. Set during start-up; safe from any thread.
enum class RouterMode { kRelease, kDebug };
void SetRouterMode(RouterMode mode);
RouterMode CurrentRouterMode();
// Back to the default, for tests.
void ResetRouterModeForTesting();

class Router {
 public:
  struct Options {
    // Match on the path as sent (still escaped), so that "%2F" stays inside its segment;
    // captured parameters are decoded afterwards.
    bool match_raw_path = false;
    // A path that differs from a route only by a trailing slash is redirected to it (301 for GET
    // and HEAD, 307 otherwise).
    bool redirect_trailing_slash = false;
    // A path that routes take only for other methods gets 405 with "Allow" instead of not-found.
    bool method_not_allowed = false;
    // A GET route also answers HEAD, and a HEAD is redirected as a GET is (301). Off: HEAD finds
    // only HEAD and any-method routes, and its redirect is 307.
    bool head_from_get = true;
    // The methods an any-method route takes; empty: every method.
    std::vector<std::string> any_methods = {};
    // The trailing-slash redirect also when the other path's route takes other methods only.
    bool redirect_for_every_method = false;
    // The default not-found answer is exactly "404 page not found" with "Content-Type:
    // text/plain" (no line break, no charset).
    bool bare_not_found = false;
  };

  Router() : Router(Options{}) {}
  explicit Router(Options options);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers for every method. A pattern must start with "/"; a malformed one is refused and
  // registers nothing. Registering a pattern and method again replaces the handler.
  commons::Status Handle(std::string_view pattern, Handler handler);
  // Registers for one method ("GET", "POST", ...).
  commons::Status Handle(std::string_view method, std::string_view pattern, Handler handler);
  // Registers `prefix` (which must end with "/") and every path below it, for every method.
  commons::Status HandlePrefix(std::string_view prefix, Handler handler);

  // Middleware around everything the router answers.
  void Use(Middleware middleware);
  // Replaces the default not-found handler.
  void SetNotFound(Handler handler);
  // Routes registered through the group get `prefix` in front and `middleware` around them.
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middleware = {});

  // Routes one request.
  void Serve(Request& r, ResponseWriter& w) const;

 private:
  friend class RouteGroup;
  struct Route;
  struct Match;

  commons::Status Add(std::string_view method, std::string_view pattern, bool prefix,
                      Handler handler);
  std::optional<Match> Find(std::string_view method, std::string_view path,
                            std::vector<std::string>* allowed) const;
  void Dispatch(Request& r, ResponseWriter& w) const;

  Options options_;
  std::vector<std::shared_ptr<Route>> routes_;  // patterns, most specific first
  std::unordered_map<std::string, std::shared_ptr<Route>> exact_;
  std::vector<Middleware> middleware_;
  Handler not_found_;
};

// A handler that routes through `router`, which it keeps alive.
Handler AsHandler(std::shared_ptr<const Router> router);

class RouteGroup {
 public:
  commons::Status Handle(std::string_view pattern, Handler handler);
  commons::Status Handle(std::string_view method, std::string_view pattern, Handler handler);
  commons::Status HandlePrefix(std::string_view prefix, Handler handler);
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middleware = {}) const;

 private:
  friend class Router;
  RouteGroup(Router& router, std::string prefix, std::vector<Middleware> middleware)
      : router_(&router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

  Router* router_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

// The last line of defence against a handler that throws: the exception is printed with the
// stack on standard error (or into `sink`) and, when the reply's header is not committed yet,
// answered 500; otherwise it passes on, so that the server cuts the reply off and closes the
// connection.
Middleware Recovery(std::function<void(std::string_view report)> sink = nullptr);

// One line per request on standard output, or into `sink` when given: time, status, latency,
// client address, method and quoted path, as
//   [HTTP] 2024/01/02 - 15:04:05 | 200 |      1.234ms |       127.0.0.1 | GET      "/api/v1/ping"
// A handler that throws is logged as 500 and the exception passes on.
Middleware RequestLog(std::function<void(std::string_view line)> sink = nullptr);

}  // namespace platform::http
