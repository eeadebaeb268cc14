// Reading the access service's JSON records as its clients do: a key that is absent or null
// leaves the field as it was, unknown keys are ignored, and a key of another JSON type throws
// nlohmann::json::type_error (DecodeJson turns that into an error).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"

namespace access_client::models {

template <class T>
void ReadIfPresent(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Decodes JSON text into `out` through its from_json; fails (kinds::kInvalidArgument) on text that
// is not JSON or does not fit, leaving `out` possibly half filled.
template <class T>
commons::Status DecodeJson(std::string_view text, T& out) {
  try {
    nlohmann::json::parse(text).get_to(out);
  } catch (const nlohmann::json::exception& e) {
    return commons::Unexpected(commons::Error(commons::kinds::kInvalidArgument, e.what()));
  }
  return {};
}

}  // namespace access_client::models
