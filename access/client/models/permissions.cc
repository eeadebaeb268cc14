#include "access/client/models/permissions.h"

#include <nlohmann/json.hpp>

#include "access/client/models/json_fields.h"

namespace access_client::models {
namespace {

// The keys both records share, after "resource_type" and "custom_data" were placed by the caller.
template <class P>
void WriteCommon(nlohmann::json& j, const P& p) {
  WriteIfSet(j, "display_name", p.DisplayName);
  WriteIfSet(j, "service_id", p.ServiceId);
  if (p.Actions) j["actions"] = *p.Actions;
  WriteIfSet(j, "include", p.Include);
  WriteIfSet(j, "exclude", p.Exclude);
}

}  // namespace

void to_json(nlohmann::json& j, const Actions& a) {
  j = nlohmann::json::object();
  WriteIfSet(j, "users", a.Users);
  WriteIfSet(j, "groups", a.Groups);
}

void from_json(const nlohmann::json& j, Actions& a) {
  ReadIfPresent(j, "users", a.Users);
  ReadIfPresent(j, "groups", a.Groups);
}

void to_json(nlohmann::json& j, const PermissionsResponse& p) {
  j = nlohmann::json::object();
  WriteIfSet(j, "name", p.Name);
  j["resource_type"] = p.ResourceType;
  WriteCommon(j, p);
  WriteIfSet(j, "custom_data", p.CustomData);
}

void from_json(const nlohmann::json& j, PermissionsResponse& p) {
  ReadIfPresent(j, "name", p.Name);
  ReadIfPresent(j, "resource_type", p.ResourceType);
  ReadIfPresent(j, "display_name", p.DisplayName);
  ReadIfPresent(j, "service_id", p.ServiceId);
  ReadIfPresent(j, "custom_data", p.CustomData);
  auto actions = j.find("actions");
  if (actions != j.end() && !actions->is_null()) p.Actions = actions->get<Actions>();
  ReadIfPresent(j, "include", p.Include);
  ReadIfPresent(j, "exclude", p.Exclude);
}

void to_json(nlohmann::json& j, const PermissionsRequest& p) {
  j = nlohmann::json::object();
  WriteIfSet(j, "name", p.Name);
  WriteIfSet(j, "resource_type", p.ResourceType);
  j["custom_data"] = p.CustomData;
  WriteCommon(j, p);
}

void to_json(nlohmann::json& j, const AllPermissionsResponse& r) {
  j = nlohmann::json::object();
  if (r.AllPermissions && !r.AllPermissions->empty()) j["permissions"] = *r.AllPermissions;
}

void from_json(const nlohmann::json& j, AllPermissionsResponse& r) {
  auto it = j.find("permissions");
  if (it != j.end() && !it->is_null()) r.AllPermissions = it->get<std::vector<PermissionsResponse>>();
}

}  // namespace access_client::models
