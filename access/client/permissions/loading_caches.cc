#include "access/client/permissions/loading_caches.h"

#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "access/client/utils/expiring_map.h"

namespace access_client::permissions {
namespace {

constexpr commons::Duration kDefaultDuration = std::chrono::seconds(300);

template <class V>
using Store = utils::ExpiringMap<std::string, V>;

// A negative duration is 5 minutes; a positive one is also the sweep interval.
template <class V>
typename Store<V>::Options StoreOptions(commons::Duration duration) {
  if (duration < commons::Duration::zero()) duration = kDefaultDuration;
  return {.expiry = duration, .sweep_interval = duration};
}

logging::LoggerPtr OrDefault(logging::LoggerPtr logger) {
  return logger ? std::move(logger) : logging::DefaultLogger();
}

// An entry without a record is the not-found state.
using UserEntry = std::optional<models::UserResponse>;

class UsersLoadingCacheImpl final : public UserLoadingCache {
 public:
  UsersLoadingCacheImpl(LoadUser load, commons::Duration duration)
      : loadUser(std::move(load)), byUserName(StoreOptions<UserEntry>(duration)) {}

  void CleanUserCache() override { byUserName.Clear(); }
  void DeleteUser(const std::string& userName) override { byUserName.Delete(userName); }

  UserLookup User(const commons::Context& ctx, const std::string& userName) override {
    if (userName.empty()) return {};
    if (auto entry = byUserName.Get(userName)) return {std::move(*entry), true};
    auto ticket = byUserName.Watch(userName);
    LoadedUser loaded = loadUser(ctx, userName);
    if (!loaded.answered) return {};
    byUserName.SetIfCurrent(ticket, loaded.user);
    return {std::move(loaded.user), true};
  }

 private:
  LoadUser loadUser;
  Store<UserEntry> byUserName;
};

using GroupEntry = std::optional<models::Group>;

class GroupsLoadingCacheImpl final : public GroupLoadingCache {
 public:
  GroupsLoadingCacheImpl(LoadGroups load, commons::Duration duration)
      : loadGroups(std::move(load)), byGroupName(StoreOptions<GroupEntry>(duration)) {}

  void CleanGroupCache() override { byGroupName.Clear(); }
  void DeleteGroup(const std::string& groupName) override { byGroupName.Delete(groupName); }

  std::vector<models::Group> Groups(const commons::Context& ctx,
                                    const std::vector<std::string>& groupNames) override {
    std::map<std::string, models::Group> result;
    std::vector<std::string> toFetch;
    for (const auto& name : groupNames) {
      auto entry = byGroupName.Get(name);
      if (!entry) {
        toFetch.push_back(name);
      } else if (*entry) {
        result.emplace((*entry)->GroupName, std::move(**entry));
      }
    }
    if (!toFetch.empty()) {
      std::map<std::string, Store<GroupEntry>::Ticket> tickets;
      for (const auto& name : toFetch) tickets.emplace(name, byGroupName.Watch(name));
      // A failed load stores nothing: one transient failure must not make existing groups
      // "unknown" until the next invalidation.
      if (auto loaded = loadGroups(ctx, toFetch)) {
        std::set<std::string> returned;
        for (auto& group : *loaded) {
          // Stored only under the names asked for, and only when not invalidated meanwhile.
          if (auto t = tickets.find(group.GroupName); t != tickets.end()) {
            byGroupName.SetIfCurrent(t->second, group);
          }
          returned.insert(group.GroupName);
          result.emplace(group.GroupName, std::move(group));
        }
        for (const auto& name : toFetch) {
          if (returned.count(name) == 0) byGroupName.SetIfCurrent(tickets.at(name), std::nullopt);
        }
      }
    }
    std::vector<models::Group> out;
    out.reserve(result.size());
    for (auto& [_, group] : result) out.push_back(std::move(group));
    return out;
  }

 private:
  LoadGroups loadGroups;
  Store<GroupEntry> byGroupName;
};

using PermissionList = std::vector<models::PermissionPtr>;

// Each permission name once, at its first place.
PermissionList WithoutDuplicates(PermissionList list) {
  std::unordered_set<std::string> seen;
  PermissionList out;
  out.reserve(list.size());
  for (auto& p : list) {
    if (seen.insert(p->Name).second) out.push_back(std::move(p));
  }
  return out;
}

class PermissionsLoadingCacheImpl final : public PermissionsLoadingCache {
 public:
  PermissionsLoadingCacheImpl(LoadPermissions load, commons::Duration duration)
      : loadPermissions(std::move(load)),
        byUserName(StoreOptions<PermissionList>(duration)),
        byGroupName(StoreOptions<PermissionList>(duration)) {}

  void CleanPermissionCache() override {
    byUserName.Clear();
    byGroupName.Clear();
  }

  void DeletePermission(const std::vector<std::string>& userNames,
                        const std::vector<std::string>& groupNames) override {
    for (const auto& name : userNames) byUserName.Delete(name);
    for (const auto& name : groupNames) byGroupName.Delete(name);
  }

  PermissionList EffectivePermissions(const commons::Context& ctx, const std::string& userName,
                                      const std::vector<std::string>& groupNames) override {
    return Permissions(ctx, userName, groupNames);
  }

  PermissionList Permissions(const commons::Context& ctx, const std::string& userName,
                             const std::vector<std::string>& groupNames) override {
    auto userEntry = byUserName.Get(userName);
    PermissionList result;
    std::map<std::string, PermissionList> held;
    std::vector<std::string> missing;
    for (const auto& name : groupNames) {
      if (auto entry = byGroupName.Get(name)) {
        result.insert(result.end(), entry->begin(), entry->end());
        held.emplace(name, std::move(*entry));
      } else {
        missing.push_back(name);
      }
    }
    if (userEntry && missing.empty()) {
      result.insert(result.end(), userEntry->begin(), userEntry->end());
      return WithoutDuplicates(std::move(result));
    }

    const std::optional<std::string> missingUser =
        userEntry ? std::nullopt : std::optional<std::string>(userName);
    Tickets tickets;
    if (missingUser) tickets.user.emplace(byUserName.Watch(userName));
    for (const auto& name : missing) tickets.groups.emplace(name, byGroupName.Watch(name));
    auto loaded = loadPermissions(ctx, {userName}, groupNames);
    if (!loaded) return {};
    Loaded mine = Record(*loaded, tickets);
    // Names the load found nothing for are known to have no permissions.
    for (const auto& [name, ticket] : tickets.groups) {
      if (mine.groups.count(name) == 0) byGroupName.SetIfCurrent(ticket, {});
    }
    if (missingUser && mine.user.empty()) byUserName.SetIfCurrent(*tickets.user, {});

    // The answer comes from what was held and what this load found, so an invalidation that
    // removes the new entries meanwhile cannot empty it.
    result.clear();
    for (const auto& name : groupNames) {
      const auto* list = held.count(name) > 0 ? &held[name] : nullptr;
      if (auto it = mine.groups.find(name); list == nullptr && it != mine.groups.end()) {
        list = &it->second;
      }
      if (list != nullptr) result.insert(result.end(), list->begin(), list->end());
    }
    const PermissionList& user = userEntry ? *userEntry : mine.user;
    result.insert(result.end(), user.begin(), user.end());
    return WithoutDuplicates(std::move(result));
  }

 private:
  struct Loaded {
    PermissionList user;
    std::map<std::string, PermissionList> groups;
  };

  // The names a load may record under: the user (when it was missing) and the missing groups,
  // each watched from before the load.
  struct Tickets {
    std::optional<Store<PermissionList>::Ticket> user;
    std::map<std::string, Store<PermissionList>::Ticket> groups;
  };

  // Appends each loaded permission under the asked names it grants to. Every name's share is
  // appended in one step, and not at all when the name was invalidated during the load.
  Loaded Record(const std::vector<models::PermissionsResponse>& loaded, Tickets& tickets) {
    Loaded mine;
    const std::string* user = tickets.user ? &tickets.user->Key() : nullptr;
    for (const auto& p : loaded) {
      if (!p.Actions) continue;
      auto shared = std::make_shared<const models::PermissionsResponse>(p);
      if (user != nullptr && p.Actions->Users.count(*user) > 0) mine.user.push_back(shared);
      for (const auto& [name, _] : p.Actions->Groups) {
        if (tickets.groups.count(name) > 0) mine.groups[name].push_back(shared);
      }
    }
    if (user != nullptr && !mine.user.empty()) Append(byUserName, *tickets.user, mine.user);
    for (const auto& [name, list] : mine.groups) {
      Append(byGroupName, tickets.groups.at(name), list);
    }
    return mine;
  }

  static void Append(Store<PermissionList>& store, const Store<PermissionList>::Ticket& ticket,
                     const PermissionList& add) {
    store.UpdateIfCurrent(ticket, [&](std::optional<PermissionList> held) {
      PermissionList list = std::move(held).value_or(PermissionList{});
      list.insert(list.end(), add.begin(), add.end());
      return list;
    });
  }

  LoadPermissions loadPermissions;
  Store<PermissionList> byUserName;
  Store<PermissionList> byGroupName;
};

}  // namespace

void InvalidationCaches::CleanAll() const {
  users->CleanUserCache();
  groups->CleanGroupCache();
  permissions->CleanPermissionCache();
}

std::shared_ptr<UserLoadingCache> NewUsersLoadingCache(const commons::Context& ctx,
                                                       LoadUser loadUser,
                                                       commons::Duration duration,
                                                       logging::LoggerPtr logger) {
  logger = OrDefault(std::move(logger));
  if (!loadUser) {
    logger->PanicAndThrowf(
        ctx,
        "ERROR [UserLoadingCache] Failed to init UsersLoadingCache, loadUser cannot be "
        "empty");
  }
  return std::make_shared<UsersLoadingCacheImpl>(std::move(loadUser), duration);
}

std::shared_ptr<GroupLoadingCache> NewGroupsLoadingCache(const commons::Context& ctx,
                                                         LoadGroups loadGroups,
                                                         commons::Duration duration,
                                                         logging::LoggerPtr logger) {
  logger = OrDefault(std::move(logger));
  if (!loadGroups) {
    logger->PanicAndThrowf(
        ctx,
        "ERROR [GroupsLoadingCache] Failed to init GroupsLoadingCache, loadGroups "
        "cannot be empty");
  }
  return std::make_shared<GroupsLoadingCacheImpl>(std::move(loadGroups), duration);
}

std::shared_ptr<PermissionsLoadingCache> NewPermissionsLoadingCache(const commons::Context& ctx,
                                                                    LoadPermissions loadPermissions,
                                                                    commons::Duration duration,
                                                                    logging::LoggerPtr logger) {
  logger = OrDefault(std::move(logger));
  if (!loadPermissions) {
    logger->PanicAndThrowf(
        ctx,
        "ERROR [PermissionsLoadingCache] Failed to init PermissionsLoadingCache, "
        "loadPermissions cannot be empty");
  }
  return std::make_shared<PermissionsLoadingCacheImpl>(std::move(loadPermissions), duration);
}

}  // namespace access_client::permissions
