// The keys of a user record that the access service's user replies share ("groups" included,
// whatever its element type). Internal to models/.
#pragma once

#include <nlohmann/json.hpp>

#include "access/client/models/json_fields.h"

namespace access_client::models::internal {

template <class U>
void WriteUserFields(nlohmann::json& j, const U& u) {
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

template <class U>
void ReadUserFields(const nlohmann::json& j, U& u) {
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

}  // namespace access_client::models::internal
