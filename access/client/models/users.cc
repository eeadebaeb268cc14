#include "access/client/models/users.h"

#include <nlohmann/json.hpp>

#include "access/client/models/json_fields.h"

namespace access_client::models {

void to_json(nlohmann::json& j, const Group& g) {
  j = nlohmann::json::object();
  WriteIfSet(j, "id", g.Id);
  WriteIfSet(j, "description", g.Description);
  WriteIfSet(j, "realm", g.Realm);
  WriteIfSet(j, "created", g.Created);
  WriteIfSet(j, "group_name", g.GroupName);
  WriteIfSet(j, "auto_join", g.AutoJoin);
  WriteIfSet(j, "realm_attributes", g.RealmAttributes);
  WriteIfSet(j, "modified", g.Modified);
  WriteIfSet(j, "custom_data", g.CustomData);
}

void from_json(const nlohmann::json& j, Group& g) {
  ReadIfPresent(j, "id", g.Id);
  ReadIfPresent(j, "description", g.Description);
  ReadIfPresent(j, "realm", g.Realm);
  ReadIfPresent(j, "created", g.Created);
  ReadIfPresent(j, "group_name", g.GroupName);
  ReadIfPresent(j, "auto_join", g.AutoJoin);
  ReadIfPresent(j, "realm_attributes", g.RealmAttributes);
  ReadIfPresent(j, "modified", g.Modified);
  ReadIfPresent(j, "custom_data", g.CustomData);
}

void to_json(nlohmann::json& j, const UserResponse& u) {
  j = nlohmann::json::object();
  WriteIfSet(j, "username", u.UserName);
  WriteIfSet(j, "email", u.Email);
  WriteIfSet(j, "first_name", u.FirstName);
  WriteIfSet(j, "last_name", u.LastName);
  WriteIfSet(j, "status", u.Status);
  WriteIfSet(j, "allowed_ips", u.AllowedIps);
  WriteIfSet(j, "realm", u.Realm);
  WriteIfSet(j, "last_login_time", u.LastLoginTime);
  WriteIfSet(j, "password_expired", u.PasswordExpired);
  WriteIfSet(j, "password_last_modified", u.PasswordLastModified);
  WriteIfSet(j, "created", u.Created);
  WriteIfSet(j, "modified", u.Modified);
  WriteIfSet(j, "custom_data", u.CustomData);
  WriteIfSet(j, "groups", u.Groups);
}

void from_json(const nlohmann::json& j, UserResponse& u) {
  ReadIfPresent(j, "username", u.UserName);
  ReadIfPresent(j, "email", u.Email);
  ReadIfPresent(j, "first_name", u.FirstName);
  ReadIfPresent(j, "last_name", u.LastName);
  ReadIfPresent(j, "status", u.Status);
  ReadIfPresent(j, "allowed_ips", u.AllowedIps);
  ReadIfPresent(j, "realm", u.Realm);
  ReadIfPresent(j, "last_login_time", u.LastLoginTime);
  ReadIfPresent(j, "password_expired", u.PasswordExpired);
  ReadIfPresent(j, "password_last_modified", u.PasswordLastModified);
  ReadIfPresent(j, "created", u.Created);
  ReadIfPresent(j, "modified", u.Modified);
  ReadIfPresent(j, "custom_data", u.CustomData);
  ReadIfPresent(j, "groups", u.Groups);
}

void to_json(nlohmann::json& j, const AllGroups& g) {
  j = nlohmann::json{{"groups", g.Groups ? nlohmann::json(*g.Groups) : nlohmann::json(nullptr)}};
}

void from_json(const nlohmann::json& j, AllGroups& g) {
  auto it = j.find("groups");
  if (it != j.end() && !it->is_null()) g.Groups = it->get<std::vector<Group>>();
}

void to_json(nlohmann::json& j, const UserNamesGroupNamesRequest& r) {
  j = nlohmann::json::object();
  WriteIfSet(j, "user_names", r.UserNames);
  WriteIfSet(j, "group_names", r.GroupNames);
}

}  // namespace access_client::models
