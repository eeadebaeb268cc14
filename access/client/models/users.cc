#include "access/client/models/users.h"

#include <nlohmann/json.hpp>

#include "access/client/models/json_fields.h"
#include "access/client/models/user_fields.h"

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

void to_json(nlohmann::json& j, const UserResponse& u) { internal::WriteUserFields(j, u); }

void from_json(const nlohmann::json& j, UserResponse& u) { internal::ReadUserFields(j, u); }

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
