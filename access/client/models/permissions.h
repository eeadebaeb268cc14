// The access service's permission records as its REST API writes them. Keys with empty values
// are left out on output, except a response's "resource_type" and a request's "custom_data",
// which are always written; on input absent and null keys leave the field as it was.
// Plain values, safe to copy between threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace access_client::models {

// "users" and "groups": a name to the action names granted to it.
struct Actions {
  std::map<std::string, std::vector<std::string>> Users;
  std::map<std::string, std::vector<std::string>> Groups;

  bool operator==(const Actions&) const = default;
};

// "name", "resource_type" (always), "display_name", "service_id", "custom_data" (Depotry's
// JSON text), "actions" (may be absent), "include", "exclude".
struct PermissionsResponse {
  std::string Name;
  std::string ResourceType;
  std::string DisplayName;
  std::string ServiceId;
  std::string CustomData;
  std::optional<models::Actions> Actions;
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;

  bool operator==(const PermissionsResponse&) const = default;
};

// Records the permission cache hands out are shared and never changed.
using PermissionPtr = std::shared_ptr<const PermissionsResponse>;

// The body of create and replace: the keys of PermissionsResponse, "custom_data" always written
// (empty when there is none), "resource_type" left out when empty.
struct PermissionsRequest {
  std::string Name;
  std::string ResourceType;
  std::string DisplayName;
  std::string ServiceId;
  std::string CustomData;
  std::optional<models::Actions> Actions;
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
};

// "permissions", left out when empty; none when the reply held no list.
struct AllPermissionsResponse {
  std::optional<std::vector<PermissionsResponse>> AllPermissions;
};

void to_json(nlohmann::json& j, const Actions& a);
void from_json(const nlohmann::json& j, Actions& a);
void to_json(nlohmann::json& j, const PermissionsResponse& p);
void from_json(const nlohmann::json& j, PermissionsResponse& p);
void to_json(nlohmann::json& j, const PermissionsRequest& p);
void to_json(nlohmann::json& j, const AllPermissionsResponse& r);
void from_json(const nlohmann::json& j, AllPermissionsResponse& r);

}  // namespace access_client::models
