// The ACL: the permission checks of the access service's permission model, answered from the
// user, group and permission caches (loading_caches.h), which an invalidation subscriber
// (invalidation.h) keeps in step with the access service.
//
// A permission grants, per user name and per group name, action names ("r", "delete",
// "manage_data", ...), and its custom data (custom_data.h) names the repository keys, build names
// or release-bundle names it covers and the path patterns (glob.h) it includes and excludes.
// `userPermissionsApply` says whether the user's own permissions and own groups count; the
// `additionalGroupNames` (a token's groups, say) always count as the user's groups.
//
//   auto acl = NewAclByLoaders(lifecycle, loadUser, loadGroups, loadPermissions, producer, 0,
//                              nullptr, 0);
//   auto allowed = acl->CanRead(ctx, "alice", {"libs", REPO, LOCAL, {"org/a.jar"}}, true, {});
//
// Errors: "userName cannot be empty", "repository cannot be empty", "resource type is not
// valid", and "failed to load user: <name>" when the user lookup failed; custom data that does
// not parse covers nothing, a path pattern that does not compile matches nothing (both logged).
//
// Thread safety: every operation may be called from any number of tasks at once. User and group
// records in results are copies; permission records are the cache's own and read-only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/client/logging/logger.h"
#include "access/client/models/permissions.h"
#include "access/client/models/users.h"
#include "access/client/permissions/custom_data.h"
#include "access/client/permissions/invalidation.h"
#include "access/client/permissions/loading_caches.h"
#include "commons/base/context.h"
#include "commons/base/error.h"

namespace com::tarvos::access::v1::permission {
enum ResourceType : int;
}  // namespace com::tarvos::access::v1::permission

namespace access_client::permissions {

using ResourceType = com::tarvos::access::v1::permission::ResourceType;

struct ResourceDetails {
  // The repository key, build name or release-bundle name.
  std::string Name;
  // REPO, BUILD or RELEASE_BUNDLE.
  ResourceType Type{};
  DepotryRepoType RepoType = DepotryRepoType::UNSET;
  // Paths inside the resource; may be empty.
  std::vector<std::string> Paths;
};

struct PermittedResources {
  std::vector<std::string> Repos;
  std::vector<std::string> Builds;
  std::vector<std::string> ReleaseBundles;
};

class Acl {
 public:
  virtual ~Acl() = default;

  virtual commons::Result<bool> CanDelete(const commons::Context& ctx, const std::string& userName,
                                          const ResourceDetails& resource,
                                          bool userPermissionsApply,
                                          const std::vector<std::string>& additionalGroupNames) = 0;
  // Administrators may do anything; others need a permission of the resource's type that grants
  // the action and covers the resource (its key or name, and one of its paths when it has any).
  virtual commons::Result<bool> CanDoAction(
      const commons::Context& ctx, const std::string& userName, const ResourceDetails& resource,
      const std::string& requiredAction, bool userPermissionsApply,
      const std::vector<std::string>& additionalGroupNames) = 0;
  virtual commons::Result<bool> CanManageData(
      const commons::Context& ctx, const std::string& userName, const ResourceDetails& resource,
      bool userPermissionsApply, const std::vector<std::string>& additionalGroupNames) = 0;
  virtual commons::Result<bool> CanRead(const commons::Context& ctx, const std::string& userName,
                                        const ResourceDetails& resource, bool userPermissionsApply,
                                        const std::vector<std::string>& additionalGroupNames) = 0;
  // Empties the user, group and permission caches.
  virtual void CleanCache() = 0;
  // The permissions of exactly this name and these groups: no user lookup, own groups not
  // counted.
  virtual std::vector<models::PermissionPtr> GetEffectivePermissionsInfo(
      const commons::Context& ctx, const std::string& userName, bool userPermissionsApply,
      const std::vector<std::string>& additionalGroupNames) = 0;
  // Copies of the known groups among the names, in no fixed order.
  virtual std::vector<models::Group> GetGroupInfo(const commons::Context& ctx,
                                                  const std::vector<std::string>& groupsNames) = 0;
  // The permissions of the user's own name (always) and of its groups.
  virtual commons::Result<std::vector<models::PermissionPtr>> GetPermissionsInfo(
      const commons::Context& ctx, const std::string& userName, bool userPermissionsApply,
      const std::vector<std::string>& additionalGroupNames) = 0;
  // Every action granted to the user or its groups, each mapped to itself.
  virtual commons::Result<std::map<std::string, std::string>> GetPermittedActions(
      const commons::Context& ctx, const std::string& userName, bool userPermissionsApply,
      const std::vector<std::string>& additionalGroupNames) = 0;
  // The keys of the permissions that grant the action; the type is compared exactly ("REPO", ...).
  virtual commons::Result<PermittedResources> GetPermittedReposBuildsAndReleaseBundleForAction(
      const commons::Context& ctx, const std::string& userName, const std::string& requiredAction,
      bool userPermissionsApply, const std::vector<std::string>& additionalGroupNames) = 0;
  // The keys of every permission of the user, by type (any letter case); duplicates and "ANY"
  // stay.
  virtual commons::Result<PermittedResources> GetPermittedReposBuildsAndReleaseBundles(
      const commons::Context& ctx, const std::string& userName, bool userPermissionsApply,
      const std::vector<std::string>& additionalGroupNames) = 0;
  // The user with the additional groups appended (its own groups dropped when
  // `userPermissionsApply` is false); a user the access service does not know is a record with
  // the name and the additional groups. None for an empty name or a failed lookup.
  virtual std::optional<models::UserResponse> GetUserInfo(
      const commons::Context& ctx, const std::string& userName, bool userPermissionsApply,
      const std::vector<std::string>& additionalGroupNames) = 0;
  // Whether the user's own custom data, or that of one of its groups, marks an administrator.
  virtual commons::Result<bool> IsAdmin(const commons::Context& ctx, const std::string& userName,
                                        bool userPermissionsApply,
                                        const std::vector<std::string>& additionalGroupNames) = 0;
};

using AclPtr = std::shared_ptr<Acl>;

// An ACL over the three caches, without invalidation (the caller owns whatever keeps them
// current). A null logger means DefaultLogger().
AclPtr NewAcl(InvalidationCaches caches, logging::LoggerPtr logger);

// The ACL and its invalidation subscriber, which runs until `ctx` ends or the ACL goes. A null
// loader panics (loading_caches.h); a null logger means DefaultLogger(); a negative duration is
// 5 minutes, zero keeps entries until they are removed; a zero cycle is 300 s. `options.cycle`
// is overridden by `resubscribeCycle`.
AclPtr NewAclByLoaders(const commons::Context& ctx, LoadUser loadUser, LoadGroups loadGroups,
                       LoadPermissions loadPermissions, PermissionClientProducer producer,
                       commons::Duration duration, logging::LoggerPtr logger,
                       commons::Duration resubscribeCycle,
                       InvalidationSubscriber::Options options = {});

}  // namespace access_client::permissions
