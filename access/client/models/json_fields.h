// Reading the access service's JSON records as its clients do: a key that is absent or null
// leaves the field as it was, unknown keys are ignored, and a key of another JSON type throws
// nlohmann::json::type_error.
#pragma once

#include <nlohmann/json.hpp>

namespace access_client::models {

template <class T>
void ReadIfPresent(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace access_client::models
