#include "standins/platform/control_impl.h"

#include <string>

#include "commons/base/format.h"
#include "standins/platform/status_codes.h"

namespace standins::platform::control {

namespace {

constexpr std::string_view kJoinPath = "/access/api/v1/registry/join";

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

}  // namespace

Reply Control::Faults(http::Request&, const Json&) {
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

Reply Control::AddFault(http::Request&, const Json& j) {
  if (j.contains("grpc_method")) return AddGrpcFault(j);
  if (j.contains("forward_to")) return AddForwardFault(j);
  if (j.contains("verdict")) return AddVerdict(j);
  if (j.contains("join")) return AddJoinPreset(j);
  auto f = common::ParseHttpFault(j, /*allow_drop=*/false);
  if (!f) return Bad(f.error());
  return Ok(Json{{"id", sim_.rest_faults().Add(f->method, f->path, f->hit, f->remaining)}});
}

Reply Control::AddGrpcFault(const Json& j) {
  if (auto st = CheckKeys(j, "fault", {"grpc_method", "code", "message", "delay_ms", "count"});
      !st) {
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

Reply Control::AddForwardFault(const Json& j) {
  if (auto st = CheckKeys(
          j, "fault", {"forward_to", "protocol", "status", "code", "message", "delay_ms", "count"});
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

Reply Control::AddVerdict(const Json& j) {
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

Reply Control::AddJoinPreset(const Json& j) {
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

}  // namespace standins::platform::control
