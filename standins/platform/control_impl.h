// The control API's routes, split by family: control.cc registers them and holds the sim's
// own state (journal, counters, registrations, reset, configuration), control_faults.cc the
// switches that make calls fail, control_access.cc the access service's data (tokens, users,
// groups, permissions, the configuration store, event streams). Private to platform-sim.
//
// Thread safety: every handler may run on any server thread; the state lives in Sim, which
// guards itself.
#pragma once

#include <memory>

#include "commons/base/error.h"
#include "platform/http/router.h"
#include "standins/common/json_util.h"
#include "standins/platform/http_reply.h"
#include "standins/platform/route_registry.h"
#include "standins/platform/sim.h"

namespace standins::platform::control {

namespace http = ::platform::http;
using common::CheckKeys;
using common::ReadBool;
using common::ReadCount;
using common::ReadInt;
using common::ReadString;

inline Reply Ok(const Json& j = Json::object()) { return JsonReply(200, j); }
inline Reply Bad(const commons::Error& e) { return TextReply(400, e.message()); }

class Control : public std::enable_shared_from_this<Control> {
 public:
  Control(Sim& sim, const RouteRegistry& registry) : sim_(sim), registry_(registry) {}

  commons::Status Register(http::Router& router);

 private:
  // control.cc
  Reply Serve(http::Request& r, Reply (Control::*fn)(http::Request&, const Json&), bool json_body);
  Reply Ping(http::Request&, const Json&);
  Reply Journal(http::Request&, const Json&);
  Reply Counters(http::Request&, const Json&);
  Reply Registrations(http::Request&, const Json&);
  Reply Reset(http::Request&, const Json&);
  Reply Config(http::Request&, const Json&);
  // {"token_minimum_revocable_expiry": seconds or null (removes the key), "keep_alive_ms"}
  Reply SetConfig(http::Request& r, const Json& j);

  // control_faults.cc
  Reply Faults(http::Request&, const Json&);
  Reply AddFault(http::Request&, const Json& j);
  // {"grpc_method" (a method path, "*" at the end for a prefix),"code","message","delay_ms",
  // "count"}
  Reply AddGrpcFault(const Json& j);
  // {"forward_to" (a node id, "*" at the end for a prefix),"protocol" ("http", "grpc" or empty
  // for both),"status" (HTTP),"code" (gRPC),"message","delay_ms","count"}
  Reply AddForwardFault(const Json& j);
  // {"verdict":{"successful":bool,"reason":text},"count"}
  Reply AddVerdict(const Json& j);
  // {"join": 502 | 400 | 200, "errors": [...] (400), "count"}: a switch on the join endpoint.
  Reply AddJoinPreset(const Json& j);

  // control_access.cc
  Reply MintToken(http::Request&, const Json& j);
  Reply RevokeToken(http::Request&, const Json& j);
  Reply InvalidateAdminTokens(http::Request&, const Json&);
  Reply PutUser(http::Request& r, const Json& j);
  Reply PutGroup(http::Request& r, const Json& j);
  Reply PutPermission(http::Request& r, const Json& j);
  static Json RecordJson(const ConfigRecord& rec);
  Reply GetStore(http::Request& r, const Json&);
  // {"config","revision","isSecret","event" (default true)}: puts the record at that revision.
  Reply SeedStore(http::Request& r, const Json& j);
  // {"type":"INVALIDATE"|"FULL_INVALIDATION"|"KEEP_ALIVE","user_names","group_names",
  // "permission_ids"}
  Reply PublishPermissionEvent(http::Request&, const Json& j);
  // {"type":"FULL_INVALIDATION"|"KEEP_ALIVE"}
  Reply PublishConfigEvent(http::Request&, const Json& j);
  // {"kind":"config"|"permissions","status":"UNAVAILABLE"|"CANCELLED"|"UNAUTHENTICATED"|"OK",
  // "message"}
  Reply EndStreams(http::Request&, const Json& j);

  Sim& sim_;
  const RouteRegistry& registry_;
};

}  // namespace standins::platform::control
