#include "access/client/permissions/custom_data.h"

#include <array>

#include <nlohmann/json.hpp>

#include "commons/utils/stringutil/stringutil.h"

namespace access_client::permissions {
namespace {

// Reads one optional key; false when it holds another JSON type.
bool ReadPatterns(const nlohmann::json& object, const char* key, std::vector<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  const auto& text = it->get_ref<const std::string&>();
  if (!text.empty()) out = commons::stringutil::Split(text, ",");
  return true;
}

bool ReadKeys(const nlohmann::json& object, const char* key, std::vector<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& e : *it) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return false;
    }
  }
  return true;
}

std::optional<DepotryPermissionCustomData> Decode(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  DepotryPermissionCustomData out;
  if (json.is_null()) return out;
  if (!json.is_object()) return std::nullopt;
  if (!ReadPatterns(json, "excludePattern", out.ExcludePattern) ||
      !ReadPatterns(json, "includePattern", out.IncludePattern) ||
      !ReadKeys(json, "repoKeys", out.RepoKeys)) {
    return std::nullopt;
  }
  return out;
}

constexpr std::array<std::string_view, 3> kRepoTypeNames = {"UNSET", "LOCAL", "REMOTE"};

}  // namespace

std::optional<DepotryPermissionCustomData> ParsePermissionCustomData(const commons::Context& ctx,
                                                                     const logging::Logger& logger,
                                                                     std::string_view customData) {
  auto out = Decode(customData);
  if (!out) {
    logger.Warnf(ctx,
                 "[dpst_utils] failed to parse user custom data: '%v'. Assuming no custom data.",
                 customData);
  }
  return out;
}

std::string AsString(DepotryRepoType type) {
  auto i = static_cast<size_t>(type);
  return i < kRepoTypeNames.size() ? std::string(kRepoTypeNames[i]) : std::string();
}

}  // namespace access_client::permissions
