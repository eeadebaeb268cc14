#include "platform/http/router.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "commons/base/duration.h"
#include "commons/base/format.h"
#include "commons/io/fd_io.h"

namespace platform::http {
namespace {

std::atomic<RouterMode>& routerMode() {
  static std::atomic<RouterMode> mode{RouterMode::kRelease};
  return mode;
}

}  // namespace

void SetRouterMode(RouterMode mode) { routerMode().store(mode); }
RouterMode CurrentRouterMode() { return routerMode().load(); }
void ResetRouterModeForTesting() { SetRouterMode(RouterMode::kRelease); }

struct Router::Route {
  struct Segment {
    bool param = false;
    std::string text;  // the literal, or the parameter's name
  };
  std::string key;  // the pattern as registered, "prefix:" in front for prefix routes
  std::vector<Segment> segments;
  bool tail = false;  // catch-all or prefix: the path goes on below the segments
  std::string tail_name;
  std::map<std::string, Handler, std::less<>> by_method;
  Handler any;

  // A handler for the method, if the route has one.
  const Handler* For(std::string_view method, const Options& options) const {
    if (auto it = by_method.find(method); it != by_method.end()) return &it->second;
    if (any && (options.any_methods.empty() ||
                std::find(options.any_methods.begin(), options.any_methods.end(), method) !=
                    options.any_methods.end())) {
      return &any;
    }
    if (method == "HEAD" && options.head_from_get) {
      if (auto it = by_method.find("GET"); it != by_method.end()) return &it->second;
    }
    return nullptr;
  }
};

struct Router::Match {
  const Handler* handler;
  PathParams params;
};

namespace {

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t slash = s.find('/');
    parts.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return parts;
}

std::string Decoded(std::string_view raw, bool decode) {
  if (!decode) return std::string(raw);
  auto d = PathUnescape(raw);
  return d ? *d : std::string(raw);
}

std::string JoinPaths(std::string_view prefix, std::string_view pattern) {
  if (prefix.ends_with('/') && pattern.starts_with('/')) prefix.remove_suffix(1);
  return std::string(prefix) + std::string(pattern);
}

commons::Error BadPattern(std::string_view pattern, std::string_view why) {
  return commons::Errorf(commons::kinds::kInvalidArgument, "http: bad route pattern %q: %s",
                         pattern, why);
}

}  // namespace

Middleware Filter(std::function<bool(Request&, ResponseWriter&)> check) {
  return [check = std::move(check)](Handler next) -> Handler {
    return [check, next = std::move(next)](Request& r, ResponseWriter& w) {
      if (check(r, w)) next(r, w);
    };
  };
}

Handler Chain(Handler handler, const std::vector<Middleware>& middleware) {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) handler = (*it)(handler);
  return handler;
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.SetStatus(status);
  (void)w.Write(std::string(text) + "\n");
}

void NotFound(Request&, ResponseWriter& w) { Error(w, "404 page not found", 404); }

void BareNotFound(Request&, ResponseWriter& w) {
  w.Headers().Set("Content-Type", "text/plain");
  w.SetStatus(404);
  (void)w.Write("404 page not found");
}

Router::Router(Options options)
    : options_(std::move(options)), not_found_(options_.bare_not_found ? BareNotFound : NotFound) {}

commons::Status Router::Handle(std::string_view pattern, Handler handler) {
  return Add("", pattern, false, std::move(handler));
}

commons::Status Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  if (method.empty()) {
    return commons::Unexpected(BadPattern(pattern, "empty method"));
  }
  return Add(method, pattern, false, std::move(handler));
}

commons::Status Router::HandlePrefix(std::string_view prefix, Handler handler) {
  return Add("", prefix, true, std::move(handler));
}

commons::Status Router::Add(std::string_view method, std::string_view pattern, bool prefix,
                            Handler handler) {
  if (!pattern.starts_with('/')) return commons::Unexpected(BadPattern(pattern, "no leading /"));
  if (!handler) return commons::Unexpected(BadPattern(pattern, "no handler"));
  auto route = std::make_shared<Route>();
  std::string_view body = pattern.substr(1);
  if (prefix) {
    if (!pattern.ends_with('/')) return commons::Unexpected(BadPattern(pattern, "no trailing /"));
    // "/" alone: its one slash is the leading one.
    if (!body.empty()) body.remove_suffix(1);
    route->tail = true;
    route->key = "prefix:" + std::string(pattern);
  } else {
    route->key = std::string(pattern);
    if (size_t star = body.find('*'); star != std::string_view::npos) {
      route->tail_name = std::string(body.substr(star + 1));
      if ((star > 0 && body[star - 1] != '/') || route->tail_name.find('/') != std::string::npos ||
          route->tail_name.empty()) {
        return commons::Unexpected(BadPattern(pattern, "a catch-all must be the last segment"));
      }
      route->tail = true;
      body = body.substr(0, star);
      if (!body.empty()) body.remove_suffix(1);
    }
  }
  bool has_params = false;
  if (!(route->tail && body.empty())) {
    for (std::string_view seg : Split(body)) {
      Route::Segment s;
      if (seg.starts_with(':')) {
        s.param = true;
        s.text = std::string(seg.substr(1));
        if (s.text.empty()) return commons::Unexpected(BadPattern(pattern, "unnamed parameter"));
        has_params = true;
      } else {
        s.text = std::string(seg);
      }
      route->segments.push_back(std::move(s));
    }
  }

  std::shared_ptr<Route> target;
  if (!has_params && !route->tail) {
    auto [it, inserted] = exact_.try_emplace(route->key, route);
    target = it->second;
  } else {
    auto it = std::find_if(routes_.begin(), routes_.end(),
                           [&](const auto& r) { return r->key == route->key; });
    if (it != routes_.end()) {
      target = *it;
    } else {
      target = route;
      routes_.push_back(route);
      // Most specific first; equal ones keep their registration order.
      std::stable_sort(routes_.begin(), routes_.end(), [](const auto& a, const auto& b) {
        if (a->tail != b->tail) return !a->tail;
        if (a->segments.size() != b->segments.size()) {
          return a->segments.size() > b->segments.size();
        }
        for (size_t i = 0; i < a->segments.size(); ++i) {
          if (a->segments[i].param != b->segments[i].param) return !a->segments[i].param;
        }
        return false;
      });
    }
  }
  if (method.empty()) {
    target->any = std::move(handler);
  } else {
    target->by_method[std::string(method)] = std::move(handler);
  }
  if (CurrentRouterMode() == RouterMode::kDebug) {
    (void)commons::io::WriteAll(
        STDOUT_FILENO,
        commons::Sprintf("[HTTP-debug] %-6s %s%s\n", method.empty() ? "ANY" : method, pattern,
                         prefix ? "*" : ""),
        "");
  }
  return {};
}

void Router::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::SetNotFound(Handler handler) { not_found_ = std::move(handler); }

RouteGroup Router::Group(std::string_view prefix, std::vector<Middleware> middleware) {
  return RouteGroup(*this, std::string(prefix), std::move(middleware));
}

std::optional<Router::Match> Router::Find(std::string_view method, std::string_view path,
                                          std::vector<std::string>* allowed) const {
  auto note_allowed = [&](const Route& route) {
    if (!allowed) return;
    for (const auto& [m, h] : route.by_method) allowed->push_back(m);
  };
  if (auto it = exact_.find(std::string(path)); it != exact_.end()) {
    if (const Handler* h = it->second->For(method, options_)) return Match{h, {}};
    note_allowed(*it->second);
  }
  if (!path.starts_with('/')) return std::nullopt;
  const bool decode = options_.match_raw_path;
  std::vector<std::string_view> parts = Split(path.substr(1));
  for (const auto& route : routes_) {
    const auto& segs = route->segments;
    if (route->tail ? parts.size() <= segs.size() : parts.size() != segs.size()) continue;
    PathParams params;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      if (segs[i].param) {
        ok = !parts[i].empty();
        if (ok) params.emplace_back(segs[i].text, Decoded(parts[i], decode));
      } else {
        ok = parts[i] == segs[i].text;
      }
    }
    if (!ok) continue;
    const Handler* h = route->For(method, options_);
    if (!h) {
      note_allowed(*route);
      continue;
    }
    if (route->tail && !route->tail_name.empty()) {
      // The rest of the path: everything from the slash after the last matched segment.
      size_t offset = 1;
      for (size_t i = 0; i < segs.size(); ++i) offset += parts[i].size() + 1;
      params.emplace_back(route->tail_name, Decoded(path.substr(offset - 1), decode));
    }
    return Match{h, std::move(params)};
  }
  return std::nullopt;
}

void Router::Dispatch(Request& r, ResponseWriter& w) const {
  const std::string& path = options_.match_raw_path ? r.RawPath() : r.Path();
  std::vector<std::string> allowed;
  if (auto m = Find(r.Method(), path, &allowed)) {
    r.SetParams(std::move(m->params));
    (*m->handler)(r, w);
    return;
  }
  if (options_.redirect_trailing_slash && path.size() > 1) {
    auto toggle = [](std::string p) {
      if (p.ends_with('/')) {
        p.pop_back();
      } else {
        p.push_back('/');
      }
      return p;
    };
    std::vector<std::string> other_methods;
    if (Find(r.Method(), toggle(path),
             options_.redirect_for_every_method ? &other_methods : nullptr) ||
        !other_methods.empty()) {
      std::string location = toggle(r.RawPath());
      if (!r.RawQuery().empty()) location += "?" + r.RawQuery();
      w.Headers().Set("Location", location);
      bool permanent =
          r.Method() == "GET" || (r.Method() == "HEAD" && options_.head_from_get);
      w.SetStatus(permanent ? 301 : 307);
      (void)w.Write("");
      return;
    }
  }
  if (options_.method_not_allowed && !allowed.empty()) {
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.Headers().Set("Allow", allow);
    Error(w, "Method Not Allowed", 405);
    return;
  }
  not_found_(r, w);
}

void Router::Serve(Request& r, ResponseWriter& w) const {
  if (middleware_.empty()) return Dispatch(r, w);
  Chain([this](Request& req, ResponseWriter& rw) { Dispatch(req, rw); }, middleware_)(r, w);
}

Handler AsHandler(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](Request& r, ResponseWriter& w) { router->Serve(r, w); };
}

commons::Status RouteGroup::Handle(std::string_view pattern, Handler handler) {
  return router_->Add("", JoinPaths(prefix_, pattern), false, Chain(handler, middleware_));
}

commons::Status RouteGroup::Handle(std::string_view method, std::string_view pattern,
                                   Handler handler) {
  return router_->Handle(method, JoinPaths(prefix_, pattern), Chain(handler, middleware_));
}

commons::Status RouteGroup::HandlePrefix(std::string_view prefix, Handler handler) {
  return router_->Add("", JoinPaths(prefix_, prefix), true, Chain(handler, middleware_));
}

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Middleware> middleware) const {
  std::vector<Middleware> all = middleware_;
  all.insert(all.end(), middleware.begin(), middleware.end());
  return RouteGroup(*router_, JoinPaths(prefix_, prefix), std::move(all));
}

Middleware Recovery(std::function<void(std::string_view report)> sink) {
  if (!sink) {
    sink = [](std::string_view report) { (void)commons::io::WriteAll(STDERR_FILENO, report, ""); };
  }
  return [sink = std::move(sink)](Handler next) -> Handler {
    return [sink, next = std::move(next)](Request& r, ResponseWriter& w) {
      try {
        next(r, w);
      } catch (...) {
        commons::Error err = commons::ErrorFromCurrentException();
        sink(commons::Sprintf("[Recovery] panic recovered in %s %q from %s:\n%+v\n%s\n",
                              r.Method(), r.Path(), r.RemoteAddr(), err,
                              commons::CurrentStackTrace()));
        if (w.HeaderCommitted()) throw;
        w.SetStatus(500);
        (void)w.Write("");
      }
    };
  };
}

Middleware RequestLog(std::function<void(std::string_view line)> sink) {
  if (!sink) {
    sink = [](std::string_view line) {
      // One write per line, so that lines of concurrent requests do not mix.
      (void)commons::io::WriteAll(STDOUT_FILENO, line, "");
    };
  }
  return [sink = std::move(sink)](Handler next) -> Handler {
    return [sink, next = std::move(next)](Request& r, ResponseWriter& w) {
      auto start = std::chrono::steady_clock::now();
      auto log = [&](int status) {
        auto latency = std::chrono::steady_clock::now() - start;
        time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        std::string path = r.Path();
        if (!r.RawQuery().empty()) path += "?" + r.RawQuery();
        sink(commons::Sprintf(
            "[HTTP] %04d/%02d/%02d - %02d:%02d:%02d | %3d | %13s | %15s | %-7s %q\n",
            tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, status,
            commons::FormatDuration(std::chrono::duration_cast<commons::Duration>(latency)),
            r.RemoteIp(), r.Method(), path));
      };
      try {
        next(r, w);
      } catch (...) {
        log(w.HeaderCommitted() ? w.StatusCode() : 500);
        throw;
      }
      log(w.StatusCode());
    };
  };
}

}  // namespace platform::http
