#include "standins/common/switches.h"

#include "commons/base/format.h"
#include "commons/http/header/header.h"

namespace standins::common {

bool PatternMatches(std::string_view pattern, std::string_view value) {
  if (pattern.empty()) return true;
  if (pattern.back() == '*') {
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    return value.substr(0, prefix.size()) == prefix;
  }
  return pattern == value;
}

commons::Result<HttpFaultSpec> ParseHttpFault(const Json& j, bool extended) {
  auto keys = extended ? CheckKeys(j, "fault",
                                     {"method", "path", "status", "body", "count", "delay_ms",
                                      "drop_after_bytes", "headers", "chunked", "gzip"})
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
  if (auto st = ReadBool(j, "chunked", &f.hit.chunked); !st) return commons::Unexpected(st.error());
  if (auto st = ReadBool(j, "gzip", &f.hit.gzip); !st) return commons::Unexpected(st.error());
  if (auto it = j.find("headers"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return commons::Unexpected(commons::Errorf("headers must be a list"));
    for (const auto& h : *it) {
      std::string name, value;
      if (!h.is_object()) return commons::Unexpected(commons::Errorf("a header must be an object"));
      if (auto st = CheckKeys(h, "header", {"name", "value"}); !st) return commons::Unexpected(st.error());
      if (auto st = ReadString(h, "name", &name); !st) return commons::Unexpected(st.error());
      if (auto st = ReadString(h, "value", &value); !st) return commons::Unexpected(st.error());
      if (!commons::http::header::IsToken(name) ||
          value.find_first_of("\r\n") != std::string::npos) {
        return commons::Unexpected(commons::Errorf("header %q cannot be sent", name));
      }
      f.hit.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (status != 0 && (status < 200 || status > 599)) {
    return commons::Unexpected(commons::Errorf("status must be 0 or within 200..599"));
  }
  if ((status == 204 || status == 304) && !f.hit.body.empty()) {
    return commons::Unexpected(commons::Errorf("status %d carries no body", status));
  }
  if (status == 0 && f.hit.delay_ms == 0 && f.hit.drop_after_bytes < 0 && !f.hit.gzip) {
    return commons::Unexpected(commons::Errorf(extended ? "the fault has no status, delay or drop"
                                                          : "the fault has no status or delay"));
  }
  if (!f.path.empty() && f.path.front() != '/') {
    return commons::Unexpected(commons::Errorf("path must start with /"));
  }
  f.hit.status = static_cast<int>(status);
  return f;
}

Json HttpFaultsJson(const std::vector<SwitchList<HttpFault>::Switch>& switches, bool extended) {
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
    if (extended) {
      j["drop_after_bytes"] = f.hit.drop_after_bytes;
      Json headers = Json::array();
      for (const auto& [name, value] : f.hit.headers) headers.push_back({{"name", name}, {"value", value}});
      j["headers"] = std::move(headers);
      j["chunked"] = f.hit.chunked;
      j["gzip"] = f.hit.gzip;
    }
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace standins::common
