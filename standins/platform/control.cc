#include "standins/platform/control.h"

#include <cstdint>
#include <string>

#include "standins/platform/control_impl.h"

namespace standins::platform::control {

commons::Status Control::Register(http::Router& router) {
  struct Route {
    const char* method;
    const char* pattern;
    Reply (Control::*fn)(http::Request&, const Json&);
    bool json_body;
  };
  static constexpr Route kRoutes[] = {
      {"GET", "/_sim/ping", &Control::Ping, false},
      {"GET", "/_sim/journal", &Control::Journal, false},
      {"GET", "/_sim/counters", &Control::Counters, false},
      {"GET", "/_sim/registrations", &Control::Registrations, false},
      {"POST", "/_sim/reset", &Control::Reset, false},
      {"GET", "/_sim/faults", &Control::Faults, false},
      {"POST", "/_sim/faults", &Control::AddFault, true},
      {"GET", "/_sim/config", &Control::Config, false},
      {"POST", "/_sim/config", &Control::SetConfig, true},
      {"POST", "/_sim/tokens", &Control::MintToken, true},
      {"POST", "/_sim/tokens/revoke", &Control::RevokeToken, true},
      {"POST", "/_sim/admin-tokens/invalidate", &Control::InvalidateAdminTokens, false},
      {"PUT", "/_sim/users/:name", &Control::PutUser, true},
      {"PUT", "/_sim/groups/:name", &Control::PutGroup, true},
      {"PUT", "/_sim/permissions/:name", &Control::PutPermission, true},
      {"GET", "/_sim/store/:key", &Control::GetStore, false},
      {"PUT", "/_sim/store/:key", &Control::SeedStore, true},
      {"POST", "/_sim/events/permissions", &Control::PublishPermissionEvent, true},
      {"POST", "/_sim/events/config", &Control::PublishConfigEvent, true},
      {"POST", "/_sim/streams/end", &Control::EndStreams, true},
  };
  for (const auto& r : kRoutes) {
    auto st = router.Handle(r.method, r.pattern,
                            [self = shared_from_this(), fn = r.fn, json_body = r.json_body](
                                http::Request& req, http::ResponseWriter& w) {
                              Send(w, self->Serve(req, fn, json_body));
                            });
    if (!st) return st;
  }
  return {};
}

Reply Control::Serve(http::Request& r, Reply (Control::*fn)(http::Request&, const Json&),
                     bool json_body) {
  auto body = ReadBody(r);
  if (!body) return Bad(body.error());
  Json j = Json::object();
  if (json_body) {
    auto parsed = common::ParseObject(*body);
    if (!parsed) return Bad(parsed.error());
    j = std::move(*parsed);
  }
  return (this->*fn)(r, j);
}

Reply Control::Ping(http::Request&, const Json&) { return TextReply(200, "pong"); }

Reply Control::Journal(http::Request&, const Json&) { return Ok(sim_.JournalJson()); }

Reply Control::Counters(http::Request&, const Json&) { return Ok(sim_.CountersJson()); }

Reply Control::Registrations(http::Request&, const Json&) { return Ok(registry_.ToJson()); }

Reply Control::Reset(http::Request&, const Json&) {
  sim_.Reset();
  return Ok();
}

Reply Control::Config(http::Request&, const Json&) {
  Json j;
  auto threshold = sim_.RevocableExpiry();
  j["token_minimum_revocable_expiry"] = threshold ? Json(*threshold) : Json();
  j["keep_alive_ms"] = sim_.KeepAliveMillis();
  return Ok(j);
}

Reply Control::SetConfig(http::Request& r, const Json& j) {
  if (auto st = CheckKeys(j, "config", {"token_minimum_revocable_expiry", "keep_alive_ms"}); !st) {
    return Bad(st.error());
  }
  if (auto it = j.find("token_minimum_revocable_expiry"); it != j.end()) {
    if (it->is_null()) {
      sim_.SetRevocableExpiry(std::nullopt);
    } else {
      int64_t seconds = 0;
      if (auto st = ReadInt(j, "token_minimum_revocable_expiry", INT32_MIN, INT64_MAX, &seconds);
          !st) {
        return Bad(st.error());
      }
      sim_.SetRevocableExpiry(seconds);
    }
  }
  if (j.contains("keep_alive_ms")) {
    int64_t ms = 0;
    if (auto st = ReadInt(j, "keep_alive_ms", 0, 3600000, &ms); !st) return Bad(st.error());
    sim_.SetKeepAlive(ms);
  }
  return Config(r, j);
}

}  // namespace standins::platform::control

namespace standins::platform {

commons::Status AddControlRoutes(::platform::http::Router& router, Sim& sim,
                                 const RouteRegistry& registry) {
  // The routes hold the object, so it lives as long as they do.
  return std::make_shared<control::Control>(sim, registry)->Register(router);
}

}  // namespace standins::platform
