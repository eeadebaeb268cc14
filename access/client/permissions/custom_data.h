// Depotry's custom data on permissions, users and groups, and the repository types of a check.
//
// A permission's custom data is a JSON object with the optional keys "excludePattern" and
// "includePattern" (comma-separated path patterns) and "repoKeys" (a list of repository keys,
// build names or release-bundle names); other keys are ignored. Pure functions apart from the
// warning; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/client/logging/logger.h"
#include "commons/base/context.h"

namespace access_client::permissions {

struct DepotryPermissionCustomData {
  std::vector<std::string> ExcludePattern;
  std::vector<std::string> IncludePattern;
  std::vector<std::string> RepoKeys;

  bool operator==(const DepotryPermissionCustomData&) const = default;
};

// The parsed record; JSON null gives an empty one. Text that does not decode (also an empty text,
// or a key of another JSON type) logs "[dpst_utils] failed to parse user custom data: '<text>'.
// Assuming no custom data." at warn level and gives none. Patterns are split at every comma and
// kept as they are (blanks and empty patterns too); an empty pattern text gives no patterns.
std::optional<DepotryPermissionCustomData> ParsePermissionCustomData(const commons::Context& ctx,
                                                                     const logging::Logger& logger,
                                                                     std::string_view customData);

enum class DepotryRepoType { UNSET = 0, LOCAL = 1, REMOTE = 2 };

// "UNSET", "LOCAL", "REMOTE"; empty for a value outside the enumeration.
std::string AsString(DepotryRepoType type);

inline constexpr std::string_view kAdminCustomDataKey = "depotry_admin";

// Whether a user's or group's custom data marks an administrator: the key "depotry_admin" with
// the value exactly "true". Takes any map from text to text (std::map, protobuf's Map).
template <class Map>
bool HasAdminCustomData(const Map& customData) {
  auto it = customData.find(std::string(kAdminCustomDataKey));
  return it != customData.end() && it->second == "true";
}

}  // namespace access_client::permissions
