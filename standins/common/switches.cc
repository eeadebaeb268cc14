#include "standins/common/switches.h"

#include "commons/base/format.h"

namespace standins::common {

bool PatternMatches(std::string_view pattern, std::string_view value) {
  if (pattern.empty()) return true;
  if (pattern.back() == '*') {
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    return value.substr(0, prefix.size()) == prefix;
  }
  return pattern == value;
}

commons::Result<HttpFaultSpec> ParseHttpFault(const Json& j, bool allow_drop) {
  auto keys = allow_drop ? CheckKeys(j, "fault",
                                     {"method", "path", "status", "body", "count", "delay_ms",
                                      "drop_after_bytes"})
                         : CheckKeys(j, "fault",
                                     {"method", "path", "status", "body", "count", "delay_ms"});
  if (!keys) return commons::Unexpected(keys.error());
  HttpFaultSpec f;
  int64_t status = 0;
  if (auto st = ReadString(j, "method", &f.method); !st) return commons::Unexpected(st.error());
  if (auto st = ReadString(j, "path", &f.path); !st) return commons::Unexpected(st.error());
  if (auto st = ReadInt(j, "status", 0, 599, &status); !st) return commons::Unexpected(st.error());
  if (auto st = ReadString(j, "body", &f.hit.body); !st) return commons::Unexpected(st.error());
  if (auto st = ReadInt(j, "delay_ms", 0, 600000, &f.hit.delay_ms); !st) {
    return commons::Unexpected(st.error());
  }
  if (auto st = ReadInt(j, "drop_after_bytes", -1, INT64_MAX, &f.hit.drop_after_bytes); !st) {
    return commons::Unexpected(st.error());
  }
  if (auto st = ReadCount(j, &f.remaining); !st) return commons::Unexpected(st.error());
  if (status != 0 && (status < 200 || status > 599)) {
    return commons::Unexpected(commons::Errorf("status must be 0 or within 200..599"));
  }
  if ((status == 204 || status == 304) && !f.hit.body.empty()) {
    return commons::Unexpected(commons::Errorf("status %d carries no body", status));
  }
  if (status == 0 && f.hit.delay_ms == 0 && f.hit.drop_after_bytes < 0) {
    return commons::Unexpected(commons::Errorf(allow_drop ? "the fault has no status, delay or drop"
                                                          : "the fault has no status or delay"));
  }
  if (!f.path.empty() && f.path.front() != '/') {
    return commons::Unexpected(commons::Errorf("path must start with /"));
  }
  f.hit.status = static_cast<int>(status);
  return f;
}

Json HttpFaultsJson(const std::vector<SwitchList<HttpFault>::Switch>& switches, bool with_drop) {
  Json list = Json::array();
  for (const auto& f : switches) {
    Json j;
    j["id"] = f.id;
    j["method"] = f.method;
    j["path"] = f.path;
    j["status"] = f.hit.status;
    j["body"] = f.hit.body;
    j["count"] = f.remaining < 0 ? Json("always") : Json(f.remaining);
    j["delay_ms"] = f.hit.delay_ms;
    if (with_drop) j["drop_after_bytes"] = f.hit.drop_after_bytes;
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace standins::common
