#include "access/client/permissions/acl.h"

#include <algorithm>
#include <utility>

#include "access/client/permissions/glob.h"
#include "access/client/permissions/repokey.h"
#include "access/contracts/permission/permission.pb.h"
#include "commons/base/format.h"
#include "commons/utils/stringutil/stringutil.h"

namespace access_client::permissions {
namespace {

namespace perm = com::tarvos::access::v1::permission;

const std::string kRead = "r";
const std::string kDelete = "delete";
const std::string kManageData = "manage_data";

commons::Error FailedToLoadUser(const std::string& userName) {
  return commons::Errorf("failed to load user: %s", userName);
}

// The type that a permission's text names, looked up in ResourceType's names after upper-casing.
std::optional<ResourceType> ParseType(const std::string& text) {
  ResourceType type;
  if (!perm::ResourceType_Parse(commons::stringutil::ToUpperAscii(text), &type))
    return std::nullopt;
  return type;
}

bool Holds(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool IsAdminUser(const models::UserResponse& user) {
  if (HasAdminCustomData(user.CustomData)) return true;
  return std::any_of(user.Groups.begin(), user.Groups.end(),
                     [](const models::Group& g) { return HasAdminCustomData(g.CustomData); });
}

std::vector<std::string> GroupNames(const models::UserResponse& user) {
  std::vector<std::string> names;
  names.reserve(user.Groups.size());
  for (const auto& g : user.Groups) names.push_back(g.GroupName);
  return names;
}

class AclImpl final : public Acl {
 public:
  AclImpl(InvalidationCaches caches, logging::LoggerPtr logger,
          std::unique_ptr<InvalidationSubscriber> subscriber = nullptr)
      : caches_(std::move(caches)),
        logger_(logger ? std::move(logger) : logging::DefaultLogger()),
        subscriber_(std::move(subscriber)) {}

  commons::Result<bool> CanDelete(const commons::Context& ctx, const std::string& userName,
                                  const ResourceDetails& resource, bool userPermissionsApply,
                                  const std::vector<std::string>& additionalGroupNames) override {
    return CanDoAction(ctx, userName, resource, kDelete, userPermissionsApply,
                       additionalGroupNames);
  }

  commons::Result<bool> CanManageData(
      const commons::Context& ctx, const std::string& userName, const ResourceDetails& resource,
      bool userPermissionsApply, const std::vector<std::string>& additionalGroupNames) override {
    return CanDoAction(ctx, userName, resource, kManageData, userPermissionsApply,
                       additionalGroupNames);
  }

  commons::Result<bool> CanRead(const commons::Context& ctx, const std::string& userName,
                                const ResourceDetails& resource, bool userPermissionsApply,
                                const std::vector<std::string>& additionalGroupNames) override {
    return CanDoAction(ctx, userName, resource, kRead, userPermissionsApply, additionalGroupNames);
  }

  commons::Result<bool> CanDoAction(const commons::Context& ctx, const std::string& userName,
                                    const ResourceDetails& resource,
                                    const std::string& requiredAction, bool userPermissionsApply,
                                    const std::vector<std::string>& additionalGroupNames) override {
    if (userName.empty()) return commons::Unexpected(commons::Errorf("userName cannot be empty"));
    if (resource.Name.empty()) {
      return commons::Unexpected(commons::Errorf("repository cannot be empty"));
    }
    if (resource.Type != perm::REPO && resource.Type != perm::BUILD &&
        resource.Type != perm::RELEASE_BUNDLE) {
      return commons::Unexpected(commons::Errorf("resource type is not valid"));
    }
    auto user = GetUserInfo(ctx, userName, userPermissionsApply, additionalGroupNames);
    if (!user) return commons::Unexpected(FailedToLoadUser(userName));
    if (IsAdminUser(*user)) return true;
    for (const auto& p : PermissionsOf(ctx, userName, userPermissionsApply, *user)) {
      auto type = ParseType(p->ResourceType);
      if (!type || *type != resource.Type) continue;
      if (!Grants(*p, requiredAction, *user, userPermissionsApply)) continue;
      if (Covers(ctx, *p, resource)) return true;
    }
    return false;
  }

  void CleanCache() override { caches_.CleanAll(); }

  std::vector<models::PermissionPtr> GetEffectivePermissionsInfo(
      const commons::Context& ctx, const std::string& userName, bool,
      const std::vector<std::string>& additionalGroupNames) override {
    return caches_.permissions->EffectivePermissions(ctx, userName, additionalGroupNames);
  }

  std::vector<models::Group> GetGroupInfo(const commons::Context& ctx,
                                          const std::vector<std::string>& groupsNames) override {
    // The cache hands out copies already.
    return caches_.groups->Groups(ctx, groupsNames);
  }

  commons::Result<std::vector<models::PermissionPtr>> GetPermissionsInfo(
      const commons::Context& ctx, const std::string& userName, bool userPermissionsApply,
      const std::vector<std::string>& additionalGroupNames) override {
    auto user = GetUserInfo(ctx, userName, userPermissionsApply, additionalGroupNames);
    if (!user) return commons::Unexpected(FailedToLoadUser(userName));
    return caches_.permissions->Permissions(ctx, userName, GroupNames(*user));
  }

  commons::Result<std::map<std::string, std::string>> GetPermittedActions(
      const commons::Context& ctx, const std::string& userName, bool userPermissionsApply,
      const std::vector<std::string>& additionalGroupNames) override {
    auto user = GetUserInfo(ctx, userName, userPermissionsApply, additionalGroupNames);
    if (!user) return commons::Unexpected(FailedToLoadUser(userName));
    std::map<std::string, std::string> actions;
    auto add = [&](const std::map<std::string, std::vector<std::string>>& grants,
                   const std::string& name) {
      auto it = grants.find(name);
      if (it == grants.end()) return;
      for (const auto& a : it->second) actions.emplace(a, a);
    };
    for (const auto& p : PermissionsOf(ctx, userName, userPermissionsApply, *user)) {
      if (!p->Actions) continue;
      if (userPermissionsApply) add(p->Actions->Users, user->UserName);
      for (const auto& g : user->Groups) add(p->Actions->Groups, g.GroupName);
    }
    return actions;
  }

  commons::Result<PermittedResources> GetPermittedReposBuildsAndReleaseBundleForAction(
      const commons::Context& ctx, const std::string& userName, const std::string& requiredAction,
      bool userPermissionsApply, const std::vector<std::string>& additionalGroupNames) override {
    auto user = GetUserInfo(ctx, userName, userPermissionsApply, additionalGroupNames);
    if (!user) return commons::Unexpected(FailedToLoadUser(userName));
    PermittedResources out;
    for (const auto& p : PermissionsOf(ctx, userName, userPermissionsApply, *user)) {
      auto data = ParsePermissionCustomData(ctx, *logger_, p->CustomData);
      if (!data || !Grants(*p, requiredAction, *user, userPermissionsApply)) continue;
      if (auto* list = ListFor(out, p->ResourceType)) {
        list->insert(list->end(), data->RepoKeys.begin(), data->RepoKeys.end());
      }
    }
    return out;
  }

  commons::Result<PermittedResources> GetPermittedReposBuildsAndReleaseBundles(
      const commons::Context& ctx, const std::string& userName, bool userPermissionsApply,
      const std::vector<std::string>& additionalGroupNames) override {
    auto user = GetUserInfo(ctx, userName, userPermissionsApply, additionalGroupNames);
    if (!user) return commons::Unexpected(FailedToLoadUser(userName));
    PermittedResources out;
    for (const auto& p : PermissionsOf(ctx, userName, userPermissionsApply, *user)) {
      auto data = ParsePermissionCustomData(ctx, *logger_, p->CustomData);
      if (!data) continue;
      const std::string type = commons::stringutil::ToUpperAscii(p->ResourceType);
      if (!ParseType(type)) {
        logger_->Errorf(ctx,
                        "failed to parse resource type '%v'. skipping permission custom data "
                        "parsing",
                        p->ResourceType);
        continue;
      }
      if (auto* list = ListFor(out, type)) {
        list->insert(list->end(), data->RepoKeys.begin(), data->RepoKeys.end());
      }
    }
    return out;
  }

  std::optional<models::UserResponse> GetUserInfo(
      const commons::Context& ctx, const std::string& userName, bool userPermissionsApply,
      const std::vector<std::string>& additionalGroupNames) override {
    auto lookup = caches_.users->User(ctx, userName);
    if (!lookup.found) return std::nullopt;
    auto additional = caches_.groups->Groups(ctx, additionalGroupNames);
    models::UserResponse user;
    if (lookup.user) {
      user = std::move(*lookup.user);
      if (!userPermissionsApply) user.Groups.clear();
    } else {
      user.UserName = userName;
    }
    user.Groups.insert(user.Groups.end(), std::make_move_iterator(additional.begin()),
                       std::make_move_iterator(additional.end()));
    return user;
  }

  commons::Result<bool> IsAdmin(const commons::Context& ctx, const std::string& userName,
                                bool userPermissionsApply,
                                const std::vector<std::string>& additionalGroupNames) override {
    auto user = GetUserInfo(ctx, userName, userPermissionsApply, additionalGroupNames);
    if (!user) return commons::Unexpected(FailedToLoadUser(userName));
    return IsAdminUser(*user);
  }

 private:
  std::vector<models::PermissionPtr> PermissionsOf(const commons::Context& ctx,
                                                   const std::string& userName,
                                                   bool userPermissionsApply,
                                                   const models::UserResponse& user) {
    return caches_.permissions->Permissions(ctx, userPermissionsApply ? userName : std::string(),
                                            GroupNames(user));
  }

  // The list of the exact type name "REPO", "BUILD" or "RELEASE_BUNDLE"; null for another text.
  static std::vector<std::string>* ListFor(PermittedResources& out, const std::string& type) {
    if (type == perm::ResourceType_Name(perm::REPO)) return &out.Repos;
    if (type == perm::ResourceType_Name(perm::BUILD)) return &out.Builds;
    if (type == perm::ResourceType_Name(perm::RELEASE_BUNDLE)) return &out.ReleaseBundles;
    return nullptr;
  }

  // Whether the permission grants the action to the user's own name (when it counts) or to one of
  // its groups.
  static bool Grants(const models::PermissionsResponse& p, const std::string& action,
                     const models::UserResponse& user, bool userPermissionsApply) {
    if (!p.Actions) return false;
    if (userPermissionsApply) {
      auto it = p.Actions->Users.find(user.UserName);
      if (it != p.Actions->Users.end() && Holds(it->second, action)) return true;
    }
    for (const auto& g : user.Groups) {
      auto it = p.Actions->Groups.find(g.GroupName);
      if (it != p.Actions->Groups.end() && Holds(it->second, action)) return true;
    }
    return false;
  }

  bool Covers(const commons::Context& ctx, const models::PermissionsResponse& p,
              const ResourceDetails& resource) {
    auto data = ParsePermissionCustomData(ctx, *logger_, p.CustomData);
    if (!data) return false;
    if (resource.Type == perm::REPO) {
      if (!RepoKeyMatches(*data, resource)) return false;
      if (resource.Paths.empty()) return true;
    } else if (resource.Type == perm::BUILD) {
      if (!Holds(data->RepoKeys, resource.Name)) return false;
      if (resource.Paths.empty()) return true;
    }
    return std::any_of(resource.Paths.begin(), resource.Paths.end(),
                       [&](const std::string& path) { return PathAllowed(ctx, *data, path); });
  }

  static bool RepoKeyMatches(const DepotryPermissionCustomData& data,
                             const ResourceDetails& resource) {
    if (data.RepoKeys.empty()) return false;
    const std::string& first = data.RepoKeys.front();
    if (first == "ANY") return true;
    if ((first == "ANY LOCAL" && resource.RepoType == DepotryRepoType::LOCAL) ||
        (first == "ANY REMOTE" && resource.RepoType == DepotryRepoType::REMOTE)) {
      return true;
    }
    const std::string altResourceName = IsRemoteCacheRepo(resource.Name)
                                            ? RemoteRepoKey(resource.Name)
                                            : RemoteCacheRepoKey(resource.Name);
    return Holds(data.RepoKeys, resource.Name) || Holds(data.RepoKeys, altResourceName);
  }

  bool PathAllowed(const commons::Context& ctx, const DepotryPermissionCustomData& data,
                   const std::string& path) {
    auto matches = [&](const std::string& pattern) {
      auto matched = MatchAntPattern(pattern, path);
      if (!matched) {
        logger_->Errorf(ctx, "Error on matching Ant pattern %s on string %s: %v", pattern, path,
                        matched.error());
        return false;
      }
      return *matched;
    };
    if (std::any_of(data.ExcludePattern.begin(), data.ExcludePattern.end(), matches)) return false;
    if (data.IncludePattern.empty()) return true;
    return std::any_of(data.IncludePattern.begin(), data.IncludePattern.end(), matches);
  }

  InvalidationCaches caches_;
  logging::LoggerPtr logger_;
  // Last: it stops before the caches it writes to go.
  std::unique_ptr<InvalidationSubscriber> subscriber_;
};

}  // namespace

AclPtr NewAcl(InvalidationCaches caches, logging::LoggerPtr logger) {
  return std::make_shared<AclImpl>(std::move(caches), std::move(logger));
}

AclPtr NewAclByLoaders(const commons::Context& ctx, LoadUser loadUser, LoadGroups loadGroups,
                       LoadPermissions loadPermissions, PermissionClientProducer producer,
                       commons::Duration duration, logging::LoggerPtr logger,
                       commons::Duration resubscribeCycle,
                       InvalidationSubscriber::Options options) {
  if (!logger) logger = logging::DefaultLogger();
  InvalidationCaches caches;
  caches.permissions =
      NewPermissionsLoadingCache(ctx, std::move(loadPermissions), duration, logger);
  caches.users = NewUsersLoadingCache(ctx, std::move(loadUser), duration, logger);
  caches.groups = NewGroupsLoadingCache(ctx, std::move(loadGroups), duration, logger);
  options.cycle = resubscribeCycle;
  auto subscriber = std::make_unique<InvalidationSubscriber>(ctx, caches, std::move(producer),
                                                             logger, std::move(options));
  return std::make_shared<AclImpl>(std::move(caches), std::move(logger), std::move(subscriber));
}

}  // namespace access_client::permissions
