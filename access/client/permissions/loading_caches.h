// The three loading caches behind the ACL: users, groups and permissions of the access service,
// each filled on a miss by a loader its creator supplies.
//
// Entries live for the cache's duration (zero: until removed; negative: 5 minutes). A name the
// access service does not know is remembered as such: a user or group entry in the not-found
// state, or a permissions entry with an empty list.
// - Users: a loader that did not answer stores nothing, so the next lookup asks again.
// - Groups: only the missing names are loaded, in one call. A successful load marks the asked
//   names it did not return as not found; a failed load (no list) stores nothing and the lookup
//   returns the groups already held.
// - Permissions: the user and all groups are loaded in one call, only when the user or a group
//   has no entry. A loaded permission is recorded only under the user and the groups that had no
//   entry and were asked for, never under other names it happens to grant to, since such an
//   entry would look complete while it is not; names the load found nothing for get an empty
//   list. The answer is formed from the entries held and this load's findings, so an
//   invalidation racing the load cannot empty it. A failed load stores nothing and gives an
//   empty list.
//
// A load stores nothing under a name that was deleted, or a cache that was emptied, while it
// ran: its answer may predate the change that the invalidation announced, so the next lookup
// loads again.
//
// Two lookups of one missing name may both call the loader; the later write wins (users,
// groups), or both appends stay and reads drop the duplicates by permission name (permissions).
//
// Thread safety: every operation may be called from any task; the loaders are called without
// any lock of the cache held. User and group results are copies; permission records are shared
// and read-only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/client/logging/logger.h"
#include "access/client/models/permissions.h"
#include "access/client/models/users.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"

namespace access_client::permissions {

// What LoadUser answers: `answered` false when the lookup failed; answered without a user when
// the access service does not know the name.
struct LoadedUser {
  std::optional<models::UserResponse> user;
  bool answered = false;
};

using LoadUser =
    std::function<LoadedUser(const commons::Context& ctx, const std::string& userName)>;
// The groups among the names that exist; none when the lookup failed.
using LoadGroups = std::function<std::optional<std::vector<models::Group>>(
    const commons::Context& ctx, const std::vector<std::string>& groupNames)>;
// Every permission that names one of the users or groups in its actions; none when the lookup
// failed (an empty list is an answer).
using LoadPermissions = std::function<std::optional<std::vector<models::PermissionsResponse>>(
    const commons::Context& ctx, const std::vector<std::string>& userNames,
    const std::vector<std::string>& groupNames)>;

// What User answers: `found` false for an empty name or a failed load; found without a user when
// the access service does not know the name.
struct UserLookup {
  std::optional<models::UserResponse> user;
  bool found = false;
};

class UserLoadingCache {
 public:
  virtual ~UserLoadingCache() = default;
  virtual void CleanUserCache() = 0;
  virtual void DeleteUser(const std::string& userName) = 0;
  virtual UserLookup User(const commons::Context& ctx, const std::string& userName) = 0;
};

class GroupLoadingCache {
 public:
  virtual ~GroupLoadingCache() = default;
  virtual void CleanGroupCache() = 0;
  virtual void DeleteGroup(const std::string& groupName) = 0;
  // The known groups among the names, each once, in no fixed order.
  virtual std::vector<models::Group> Groups(const commons::Context& ctx,
                                            const std::vector<std::string>& groupNames) = 0;
};

class PermissionsLoadingCache {
 public:
  virtual ~PermissionsLoadingCache() = default;
  virtual void CleanPermissionCache() = 0;
  virtual void DeletePermission(const std::vector<std::string>& userNames,
                                const std::vector<std::string>& groupNames) = 0;
  // The groups' permissions in the order of the names, then the user's; each permission name
  // once, at its first place.
  virtual std::vector<models::PermissionPtr> EffectivePermissions(
      const commons::Context& ctx, const std::string& userName,
      const std::vector<std::string>& groupNames) = 0;
  virtual std::vector<models::PermissionPtr> Permissions(
      const commons::Context& ctx, const std::string& userName,
      const std::vector<std::string>& groupNames) = 0;
};

// The three caches of one ACL, shared by its checks and its invalidation subscriber.
struct InvalidationCaches {
  std::shared_ptr<UserLoadingCache> users;
  std::shared_ptr<GroupLoadingCache> groups;
  std::shared_ptr<PermissionsLoadingCache> permissions;

  // Users, groups, then permissions.
  void CleanAll() const;
};

// A null logger means DefaultLogger(). A null loader is a programming error: the logger's
// PanicAndThrowf, which throws commons::PanicError.
std::shared_ptr<UserLoadingCache> NewUsersLoadingCache(const commons::Context& ctx,
                                                       LoadUser loadUser,
                                                       commons::Duration duration,
                                                       logging::LoggerPtr logger);
std::shared_ptr<GroupLoadingCache> NewGroupsLoadingCache(const commons::Context& ctx,
                                                         LoadGroups loadGroups,
                                                         commons::Duration duration,
                                                         logging::LoggerPtr logger);
std::shared_ptr<PermissionsLoadingCache> NewPermissionsLoadingCache(const commons::Context& ctx,
                                                                    LoadPermissions loadPermissions,
                                                                    commons::Duration duration,
                                                                    logging::LoggerPtr logger);

}  // namespace access_client::permissions
