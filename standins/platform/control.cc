#include "standins/platform/control.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "commons/base/format.h"
#include "standins/platform/http_reply.h"
#include "standins/platform/status_codes.h"

namespace standins::platform {

namespace {

namespace http = ::platform::http;

using common::CheckKeys;
using common::ReadBool;
using common::ReadCount;
using common::ReadInt;
using common::ReadString;

constexpr std::string_view kJoinPath = "/access/api/v1/registry/join";

Reply Ok(const Json& j = Json::object()) { return JsonReply(200, j); }
Reply Bad(const commons::Error& e) { return TextReply(400, e.message()); }

commons::Result<int> ReadCode(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_string()) {
    if (auto code = StatusCodeByName(it->get<std::string>())) return *code;
  } else if (it->is_number_integer() && it->get<int64_t>() >= 0 && it->get<int64_t>() <= 16) {
    return static_cast<int>(it->get<int64_t>());
  }
  return commons::Unexpected(commons::Errorf("%s must name a gRPC status code", key));
}

class Control : public std::enable_shared_from_this<Control> {
 public:
  Control(Sim& sim, const RouteRegistry& registry) : sim_(sim), registry_(registry) {}

  commons::Status Register(http::Router& router) {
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
      auto st = router.Handle(
          r.method, r.pattern,
          [self = shared_from_this(), fn = r.fn, json_body = r.json_body](
              http::Request& req, http::ResponseWriter& w) { Send(w, self->Serve(req, fn, json_body)); });
      if (!st) return st;
    }
    return {};
  }

 private:
  Reply Serve(http::Request& r, Reply (Control::*fn)(http::Request&, const Json&), bool json_body) {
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

  Reply Ping(http::Request&, const Json&) { return TextReply(200, "pong"); }
  Reply Journal(http::Request&, const Json&) { return Ok(sim_.JournalJson()); }
  Reply Counters(http::Request&, const Json&) { return Ok(sim_.CountersJson()); }
  Reply Registrations(http::Request&, const Json&) { return Ok(registry_.ToJson()); }

  Reply Reset(http::Request&, const Json&) {
    sim_.Reset();
    return Ok();
  }

  Reply Faults(http::Request&, const Json&) {
    Json grpc = Json::array();
    for (const auto& s : sim_.grpc_faults().List()) {
      grpc.push_back(Json{{"id", s.id},
                          {"grpc_method", s.path},
                          {"code", StatusCodeName(s.hit.code)},
                          {"message", s.hit.message},
                          {"delay_ms", s.hit.delay_ms},
                          {"count", s.remaining < 0 ? Json("always") : Json(s.remaining)}});
    }
    Json verdicts = Json::array();
    for (const auto& s : sim_.verdicts().List()) {
      verdicts.push_back(Json{{"id", s.id},
                              {"successful", s.hit.successful},
                              {"reason", s.hit.reason},
                              {"count", s.remaining < 0 ? Json("always") : Json(s.remaining)}});
    }
    Json forward = Json::array();
    for (const auto& s : sim_.forward_faults().List()) {
      forward.push_back(Json{{"id", s.id},
                             {"forward_to", s.path},
                             {"protocol", s.method},
                             {"status", s.hit.status},
                             {"code", StatusCodeName(s.hit.code)},
                             {"message", s.hit.message},
                             {"delay_ms", s.hit.delay_ms},
                             {"count", s.remaining < 0 ? Json("always") : Json(s.remaining)}});
    }
    return Ok(Json{{"rest", common::HttpFaultsJson(sim_.rest_faults().List(), false)},
                   {"grpc", std::move(grpc)},
                   {"verdicts", std::move(verdicts)},
                   {"forward", std::move(forward)}});
  }

  Reply AddFault(http::Request&, const Json& j) {
    if (j.contains("grpc_method")) return AddGrpcFault(j);
    if (j.contains("forward_to")) return AddForwardFault(j);
    if (j.contains("verdict")) return AddVerdict(j);
    if (j.contains("join")) return AddJoinPreset(j);
    auto f = common::ParseHttpFault(j, /*allow_drop=*/false);
    if (!f) return Bad(f.error());
    return Ok(Json{{"id", sim_.rest_faults().Add(f->method, f->path, f->hit, f->remaining)}});
  }

  // {"grpc_method" (a method path, "*" at the end for a prefix),"code","message","delay_ms",
  // "count"}
  Reply AddGrpcFault(const Json& j) {
    if (auto st = CheckKeys(j, "fault", {"grpc_method", "code", "message", "delay_ms", "count"}); !st) {
      return Bad(st.error());
    }
    std::string method;
    GrpcFault f;
    int64_t remaining = 1;
    if (auto st = ReadString(j, "grpc_method", &method); !st) return Bad(st.error());
    auto code = ReadCode(j, "code");
    if (!code) return Bad(code.error());
    f.code = *code;
    if (auto st = ReadString(j, "message", &f.message); !st) return Bad(st.error());
    if (auto st = ReadInt(j, "delay_ms", 0, 600000, &f.delay_ms); !st) return Bad(st.error());
    if (auto st = ReadCount(j, &remaining); !st) return Bad(st.error());
    if (f.code == 0 && f.delay_ms == 0) {
      return Bad(commons::Errorf("the fault has no code or delay"));
    }
    return Ok(Json{{"id", sim_.grpc_faults().Add("", method, f, remaining)}});
  }

  // {"forward_to" (a node id, "*" at the end for a prefix),"protocol" ("http", "grpc" or empty
  // for both),"status" (HTTP),"code" (gRPC),"message","delay_ms","count"}
  Reply AddForwardFault(const Json& j) {
    if (auto st = CheckKeys(j, "fault",
                            {"forward_to", "protocol", "status", "code", "message", "delay_ms",
                             "count"});
        !st) {
      return Bad(st.error());
    }
    std::string node, protocol;
    ForwardFault f;
    int64_t status = 0, remaining = 1;
    for (auto st : {ReadString(j, "forward_to", &node), ReadString(j, "protocol", &protocol),
                    ReadInt(j, "status", 0, 599, &status), ReadString(j, "message", &f.message),
                    ReadInt(j, "delay_ms", 0, 600000, &f.delay_ms), ReadCount(j, &remaining)}) {
      if (!st) return Bad(st.error());
    }
    auto code = ReadCode(j, "code");
    if (!code) return Bad(code.error());
    f.code = *code;
    f.status = static_cast<int>(status);
    if (protocol != "" && protocol != "http" && protocol != "grpc") {
      return Bad(commons::Errorf("protocol must be http, grpc or empty"));
    }
    if (f.status != 0 && f.status < 200) return Bad(commons::Errorf("status must be 200..599"));
    // A switch that only one protocol can use is left to that protocol's forwards.
    if (protocol.empty() && (f.status != 0) != (f.code != 0)) protocol = f.status ? "http" : "grpc";
    const bool http_part = protocol != "grpc" && (f.status != 0 || f.delay_ms > 0);
    const bool grpc_part = protocol != "http" && (f.code != 0 || f.delay_ms > 0);
    if (!http_part && !grpc_part) {
      return Bad(commons::Errorf("the fault has no status, code or delay for its protocol"));
    }
    return Ok(Json{{"id", sim_.forward_faults().Add(protocol, node, f, remaining)}});
  }

  // {"verdict":{"successful":bool,"reason":text},"count"}
  Reply AddVerdict(const Json& j) {
    if (auto st = CheckKeys(j, "fault", {"verdict", "count"}); !st) return Bad(st.error());
    const Json& v = j["verdict"];
    if (!v.is_object()) return Bad(commons::Errorf("verdict must be an object"));
    if (auto st = CheckKeys(v, "verdict", {"successful", "reason"}); !st) return Bad(st.error());
    Verdict verdict;
    int64_t remaining = 1;
    if (auto st = ReadBool(v, "successful", &verdict.successful); !st) return Bad(st.error());
    if (auto st = ReadString(v, "reason", &verdict.reason); !st) return Bad(st.error());
    if (auto st = ReadCount(j, &remaining); !st) return Bad(st.error());
    return Ok(Json{{"id", sim_.verdicts().Add("", "", verdict, remaining)}});
  }

  // {"join": 502 | 400 | 200, "errors": [...] (400), "count"}: a switch on the join endpoint.
  Reply AddJoinPreset(const Json& j) {
    if (auto st = CheckKeys(j, "fault", {"join", "errors", "count"}); !st) return Bad(st.error());
    int64_t status = 0, remaining = 1;
    if (auto st = ReadInt(j, "join", 200, 599, &status); !st) return Bad(st.error());
    if (auto st = ReadCount(j, &remaining); !st) return Bad(st.error());
    common::HttpFault hit;
    hit.status = static_cast<int>(status);
    if (status == 400) {
      auto errors = j.find("errors");
      if (errors == j.end() || !errors->is_array()) {
        return Bad(commons::Errorf("the 400 preset needs an errors list"));
      }
      hit.body = common::Dump(Json{{"errors", *errors}});
    } else if (status == 502) {
      hit.body = "Bad Gateway";
    } else if (status != 200) {
      return Bad(commons::Errorf("join presets are 502, 400 and 200"));
    }
    return Ok(Json{{"id", sim_.rest_faults().Add("POST", std::string(kJoinPath), hit, remaining)}});
  }

  Reply Config(http::Request&, const Json&) {
    Json j;
    auto threshold = sim_.RevocableExpiry();
    j["token_minimum_revocable_expiry"] = threshold ? Json(*threshold) : Json();
    j["keep_alive_ms"] = sim_.KeepAliveMillis();
    return Ok(j);
  }

  // {"token_minimum_revocable_expiry": seconds or null (removes the key), "keep_alive_ms"}
  Reply SetConfig(http::Request& r, const Json& j) {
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

  Reply MintToken(http::Request&, const Json& j) {
    auto minted = sim_.tokens().Mint(j, NowSeconds());
    if (!minted) return Bad(minted.error());
    return Ok(*minted);
  }

  Reply RevokeToken(http::Request&, const Json& j) {
    if (auto st = CheckKeys(j, "revoke", {"jti"}); !st) return Bad(st.error());
    std::string jti;
    if (auto st = ReadString(j, "jti", &jti); !st) return Bad(st.error());
    if (!sim_.tokens().Revoke(jti)) return TextReply(404, "no token with that id was issued");
    return Ok();
  }

  Reply InvalidateAdminTokens(http::Request&, const Json&) {
    sim_.tokens().InvalidateAdminTokens();
    return Ok();
  }

  Reply PutUser(http::Request& r, const Json& j) {
    auto st = sim_.directory().PutUser(r.Param("name"), j);
    return st ? Ok() : Bad(st.error());
  }

  Reply PutGroup(http::Request& r, const Json& j) {
    auto st = sim_.directory().PutGroup(r.Param("name"), j);
    return st ? Ok() : Bad(st.error());
  }

  Reply PutPermission(http::Request& r, const Json& j) {
    auto st = sim_.directory().PutPermission(r.Param("name"), j);
    return st ? Ok() : Bad(st.error());
  }

  static Json RecordJson(const ConfigRecord& rec) {
    return Json{{"configKey", rec.key},
                {"config", rec.config},
                {"revision", rec.revision},
                {"isSecret", rec.is_secret}};
  }

  Reply GetStore(http::Request& r, const Json&) {
    return Ok(RecordJson(sim_.store().Get(r.Param("key"))));
  }

  // {"config","revision","isSecret","event" (default true)}: puts the record at that revision.
  Reply SeedStore(http::Request& r, const Json& j) {
    if (auto st = CheckKeys(j, "store", {"config", "revision", "isSecret", "event"}); !st) {
      return Bad(st.error());
    }
    ConfigRecord rec{.key = r.Param("key")};
    bool event = true;
    for (auto st : {ReadString(j, "config", &rec.config),
                    ReadInt(j, "revision", 0, INT64_MAX, &rec.revision),
                    ReadBool(j, "isSecret", &rec.is_secret), ReadBool(j, "event", &event)}) {
      if (!st) return Bad(st.error());
    }
    sim_.store().Seed(rec, event);
    std::fprintf(stderr, "platform-sim: config %s seeded at revision %lld\n", rec.key.c_str(),
                 static_cast<long long>(rec.revision));
    return Ok(RecordJson(rec));
  }

  // {"type":"INVALIDATE"|"FULL_INVALIDATION"|"KEEP_ALIVE","user_names","group_names",
  // "permission_ids"}
  Reply PublishPermissionEvent(http::Request&, const Json& j) {
    if (auto st = CheckKeys(j, "event", {"type", "user_names", "group_names", "permission_ids"});
        !st) {
      return Bad(st.error());
    }
    std::string type = "INVALIDATE";
    if (auto st = ReadString(j, "type", &type); !st) return Bad(st.error());
    PermissionEvent e;
    if (type == "INVALIDATE") {
      e.type = PermissionEvent::kInvalidate;
    } else if (type == "FULL_INVALIDATION") {
      e.type = PermissionEvent::kFullInvalidation;
    } else if (type == "KEEP_ALIVE") {
      e.type = PermissionEvent::kKeepAlive;
    } else {
      return Bad(commons::Errorf("unknown event type %q", type));
    }
    for (auto st : {common::ReadStrings(j, "user_names", &e.user_names),
                    common::ReadStrings(j, "group_names", &e.group_names),
                    common::ReadStrings(j, "permission_ids", &e.permission_ids)}) {
      if (!st) return Bad(st.error());
    }
    sim_.permission_hub().Publish(std::make_shared<const PermissionEvent>(std::move(e)));
    return Ok();
  }

  // {"type":"FULL_INVALIDATION"|"KEEP_ALIVE"}
  Reply PublishConfigEvent(http::Request&, const Json& j) {
    if (auto st = CheckKeys(j, "event", {"type"}); !st) return Bad(st.error());
    std::string type;
    if (auto st = ReadString(j, "type", &type); !st) return Bad(st.error());
    if (type == "FULL_INVALIDATION") {
      sim_.store().Announce(ConfigEvent::kFullInvalidation);
    } else if (type == "KEEP_ALIVE") {
      sim_.store().Announce(ConfigEvent::kKeepAlive);
    } else {
      return Bad(commons::Errorf("unknown event type %q", type));
    }
    return Ok();
  }

  // {"kind":"config"|"permissions","status":"UNAVAILABLE"|"CANCELLED"|"UNAUTHENTICATED"|"OK",
  // "message"}
  Reply EndStreams(http::Request&, const Json& j) {
    if (auto st = CheckKeys(j, "end", {"kind", "status", "message"}); !st) return Bad(st.error());
    std::string kind, status = "OK";
    StreamEnd end;
    for (auto st : {ReadString(j, "kind", &kind), ReadString(j, "status", &status),
                    ReadString(j, "message", &end.message)}) {
      if (!st) return Bad(st.error());
    }
    if (status != "OK" && status != "UNAVAILABLE" && status != "CANCELLED" &&
        status != "UNAUTHENTICATED") {
      return Bad(commons::Errorf("streams end with OK, UNAVAILABLE, CANCELLED or UNAUTHENTICATED"));
    }
    end.code = *StatusCodeByName(status);
    if (kind == "config") {
      sim_.config_hub().End(end);
    } else if (kind == "permissions") {
      sim_.permission_hub().End(end);
    } else {
      return Bad(commons::Errorf("kind must be config or permissions"));
    }
    return Ok();
  }

  Sim& sim_;
  const RouteRegistry& registry_;
};

}  // namespace

commons::Status AddControlRoutes(::platform::http::Router& router, Sim& sim,
                                 const RouteRegistry& registry) {
  // The routes hold the object, so it lives as long as they do.
  return std::make_shared<Control>(sim, registry)->Register(router);
}

}  // namespace standins::platform
