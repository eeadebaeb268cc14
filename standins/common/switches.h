// Fault switches of the stand-ins' control APIs: armed through the control API, each switch
// matches calls by method and path and fires for its next N calls (or always).
//
//   SwitchList<HttpFault> faults;
//   faults.Add(spec.method, spec.path, spec.hit, spec.remaining);
//   if (auto hit = faults.Take("GET", "/api/v1/ping")) ...
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/base/error.h"
#include "standins/common/json_util.h"

namespace standins::common {

// Empty matches anything; a trailing "*" matches every value with that prefix; else the exact
// value.
bool PatternMatches(std::string_view pattern, std::string_view value);

template <class Hit>
class SwitchList {
 public:
  struct Switch {
    uint64_t id = 0;
    std::string method;  // empty: any
    std::string path;    // a pattern (PatternMatches)
    Hit hit;
    int64_t remaining = 1;  // -1: always
  };

  // Arms a switch behind those armed before; returns its id.
  uint64_t Add(std::string method, std::string path, Hit hit, int64_t remaining) {
    std::lock_guard lock(mu_);
    Switch s{next_id_++, std::move(method), std::move(path), std::move(hit), remaining};
    switches_.push_back(std::move(s));
    return switches_.back().id;
  }

  // Uses up one count of the first switch that matches; a switch whose count runs out goes.
  std::optional<Hit> Take(std::string_view method, std::string_view path) {
    std::lock_guard lock(mu_);
    for (auto it = switches_.begin(); it != switches_.end(); ++it) {
      if (!it->method.empty() && it->method != method) continue;
      if (!PatternMatches(it->path, path)) continue;
      Hit hit = it->hit;
      if (it->remaining > 0 && --it->remaining == 0) switches_.erase(it);
      return hit;
    }
    return std::nullopt;
  }

  // The switches still armed, in the order they were armed.
  std::vector<Switch> List() const {
    std::lock_guard lock(mu_);
    return switches_;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    switches_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Switch> switches_;
  uint64_t next_id_ = 1;
};

// What a matching HTTP switch asks of one request.
struct HttpFault {
  int status = 0;  // 0: answer as usual (after the delay)
  std::string body;
  int64_t delay_ms = 0;
  int64_t drop_after_bytes = -1;  // >= 0: cut the connection after that many body bytes
  std::vector<std::pair<std::string, std::string>> headers{};  // added to the reply, in order
  bool chunked = false;  // the reply body goes out chunked
  bool gzip = false;     // the reply body goes out gzip-compressed when the request accepts gzip
};

struct HttpFaultSpec {
  std::string method;
  std::string path;
  HttpFault hit;
  int64_t remaining = 1;
};

// Reads {"method","path","status","body","count" (n or "always"),"delay_ms"} and, when
// `extended`, "drop_after_bytes", "headers" ([{"name","value"}], a name may repeat) and
// "chunked" and "gzip" (bools). A switch needs a status, a delay, a drop or gzip; a path must
// start with "/".
commons::Result<HttpFaultSpec> ParseHttpFault(const Json& j, bool extended);

// The armed switches as the control API lists them; `extended` as for ParseHttpFault.
Json HttpFaultsJson(const std::vector<SwitchList<HttpFault>::Switch>& switches, bool extended);

}  // namespace standins::common
