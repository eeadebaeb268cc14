// Users, groups and permissions as the access service's REST API hands them to the permission
// cache, seeded through the control API.
//
// Records are JSON in the service's own shapes: a user (UserResponse) whose "groups" are names
// of groups, expanded into whole group records when read; a group (Group); a permission
// (PermissionsResponse) whose "actions" name users and groups. Keys are written in the records'
// field order and left out when empty, except a permission's "resource_type".
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "standins/common/json_util.h"

namespace standins::platform {

using common::Json;

class Directory {
 public:
  // Each replaces the record of that name; a body with unknown keys or values of the wrong type
  // is refused.
  commons::Status PutUser(std::string_view name, const Json& body);
  commons::Status PutGroup(std::string_view name, const Json& body);
  commons::Status PutPermission(std::string_view name, const Json& body);

  // The user with its groups expanded into group records (a group that does not exist shows as
  // a record with its name alone), or nothing.
  std::optional<Json> User(std::string_view name) const;
  // The groups among `names` that exist, in the order asked, each once.
  Json Groups(const std::vector<std::string>& names) const;
  // The permissions whose actions name one of the users or groups.
  Json Permissions(const std::vector<std::string>& users,
                   const std::vector<std::string>& groups) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Json, std::less<>> users_;
  std::map<std::string, Json, std::less<>> groups_;
  std::map<std::string, Json, std::less<>> permissions_;
};

}  // namespace standins::platform
