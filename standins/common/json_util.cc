#include "standins/common/json_util.h"

#include <algorithm>

#include "commons/base/format.h"

namespace standins::common {

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

commons::Result<Json> ParseObject(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return commons::Unexpected(commons::Errorf("body is not a JSON object"));
  }
  return j;
}

commons::Status CheckKeys(const Json& j, std::string_view what,
                          std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, _] : j.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return commons::Unexpected(commons::Errorf("unknown %s key %q", what, key));
    }
  }
  return {};
}

commons::Status ReadInt(const Json& j, const char* key, int64_t lo, int64_t hi, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (!it->is_number_integer())
    return commons::Unexpected(commons::Errorf("%s must be an integer", key));
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(hi)) {
    return commons::Unexpected(commons::Errorf("%s out of range", key));
  }
  int64_t v = it->get<int64_t>();
  if (v < lo || v > hi) return commons::Unexpected(commons::Errorf("%s out of range", key));
  *out = v;
  return {};
}

commons::Status ReadString(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (!it->is_string()) return commons::Unexpected(commons::Errorf("%s must be a text", key));
  *out = it->get<std::string>();
  return {};
}

commons::Status ReadBool(const Json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (!it->is_boolean()) return commons::Unexpected(commons::Errorf("%s must be true or false", key));
  *out = it->get<bool>();
  return {};
}

commons::Status ReadStrings(const Json& j, const char* key, std::vector<std::string>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  std::vector<std::string> list;
  if (it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_string()) break;
      list.push_back(e.get<std::string>());
    }
  }
  if (!it->is_array() || list.size() != it->size()) {
    return commons::Unexpected(commons::Errorf("%s must be a list of texts", key));
  }
  *out = std::move(list);
  return {};
}

commons::Status ReadCount(const Json& j, int64_t* out) {
  auto it = j.find("count");
  if (it == j.end()) {
    *out = 1;
    return {};
  }
  if (it->is_string() && it->get<std::string>() == "always") {
    *out = -1;
    return {};
  }
  if (!ReadInt(j, "count", 1, INT64_MAX, out)) {
    return commons::Unexpected(commons::Errorf("count must be a positive integer or \"always\""));
  }
  return {};
}

}  // namespace standins::common
