// Reading the access service's JSON records as its clients do: a key that is absent or null
// leaves the field as it was, unknown keys are ignored, and a key of another JSON type throws
// nlohmann::json::type_error (DecodeJson turns that into an error).
#pragma once

#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"

namespace access_client::models {

template <class T>
void ReadIfPresent(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Writes the value unless it is empty, false or zero (the service's "omitempty" keys).
template <class T>
void WriteIfSet(nlohmann::json& j, const char* key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v) j[key] = v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (v != 0) j[key] = v;
  } else {
    if (!v.empty()) j[key] = v;
  }
}

// Decodes a JSON value into `out` through its from_json; fails (kinds::kInvalidArgument) on a
// value that does not fit, leaving `out` possibly half filled.
template <class T>
commons::Status DecodeJsonValue(const nlohmann::json& value, T& out) {
  try {
    value.get_to(out);
  } catch (const nlohmann::json::exception& e) {
    return commons::Unexpected(commons::Error(commons::kinds::kInvalidArgument, e.what()));
  }
  return {};
}

// The same from JSON text; text that is not JSON fails as well.
template <class T>
commons::Status DecodeJson(std::string_view text, T& out) {
  try {
    return DecodeJsonValue(nlohmann::json::parse(text), out);
  } catch (const nlohmann::json::exception& e) {
    return commons::Unexpected(commons::Error(commons::kinds::kInvalidArgument, e.what()));
  }
}

}  // namespace access_client::models
