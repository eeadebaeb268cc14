// The access service's user and group records as its REST API writes them. On output a key is
// left out when its value is empty, false or zero; on input absent and null keys leave the field
// as it was. Plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace access_client::models {

// "id", "description", "realm", "created", "group_name", "auto_join", "realm_attributes",
// "modified", "custom_data".
struct Group {
  std::string Id;
  std::string Description;
  std::string Realm;
  std::string Created;
  std::string GroupName;
  bool AutoJoin = false;
  std::string RealmAttributes;
  std::string Modified;
  std::map<std::string, std::string> CustomData;

  bool operator==(const Group&) const = default;
};

// "username", "email", "first_name", "last_name", "status", "allowed_ips", "realm",
// "last_login_time", "password_expired", "password_last_modified", "created", "modified",
// "custom_data", "groups".
struct UserResponse {
  std::string UserName;
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string Status;
  std::vector<std::string> AllowedIps;
  std::string Realm;
  std::string LastLoginTime;
  bool PasswordExpired = false;
  int64_t PasswordLastModified = 0;
  std::string Created;
  std::string Modified;
  std::map<std::string, std::string> CustomData;
  std::vector<Group> Groups;

  bool operator==(const UserResponse&) const = default;
};

// "groups", always written; none when the reply held no list.
struct AllGroups {
  std::optional<std::vector<Group>> Groups;
};

// "user_names", "group_names", each left out when empty.
struct UserNamesGroupNamesRequest {
  std::vector<std::string> UserNames;
  std::vector<std::string> GroupNames;
};

void to_json(nlohmann::json& j, const Group& g);
void from_json(const nlohmann::json& j, Group& g);
void to_json(nlohmann::json& j, const UserResponse& u);
void from_json(const nlohmann::json& j, UserResponse& u);
void to_json(nlohmann::json& j, const AllGroups& g);
void from_json(const nlohmann::json& j, AllGroups& g);
void to_json(nlohmann::json& j, const UserNamesGroupNamesRequest& r);

}  // namespace access_client::models
