// In-memory loaders for the permission cache's tests: a directory of users, groups and
// permissions that counts every load, can be told to fail the next loads, and can run a step
// between a load's reading and its return (to change the directory under a load).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "access/client/permissions/loading_caches.h"

namespace access_client::permissions::testing {

class FakeDirectory {
 public:
  void AddUser(models::UserResponse user) {
    std::lock_guard lock(mu_);
    users_[user.UserName] = std::move(user);
  }
  void AddGroup(models::Group group) {
    std::lock_guard lock(mu_);
    groups_[group.GroupName] = std::move(group);
  }
  void AddPermission(models::PermissionsResponse p) {
    std::lock_guard lock(mu_);
    permissions_[p.Name] = std::move(p);
  }
  void RemovePermission(const std::string& name) {
    std::lock_guard lock(mu_);
    permissions_.erase(name);
  }
  // Runs once, in the next load of any kind, after it has read its answer and before it returns
  // it; the directory is not locked meanwhile.
  void AfterNextLoad(std::function<void()> step) {
    std::lock_guard lock(mu_);
    afterNextLoad_ = std::move(step);
  }
  // The next n loads of the kind fail.
  void FailUsers(int n) { failUsers_ = n; }
  void FailGroups(int n) { failGroups_ = n; }
  void FailPermissions(int n) { failPermissions_ = n; }

  // Loads so far: of one user name, of groups (calls), of permissions (calls).
  int UserLoads(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = userLoads_.find(name);
    return it == userLoads_.end() ? 0 : it->second;
  }
  int GroupLoads() const { return groupLoads_; }
  int PermissionLoads() const { return permissionLoads_; }
  // The arguments of the last permissions load.
  std::pair<std::vector<std::string>, std::vector<std::string>> LastPermissionLoad() const {
    std::lock_guard lock(mu_);
    return lastPermissionLoad_;
  }

  LoadUser Users() {
    return [this](const commons::Context&, const std::string& name) -> LoadedUser {
      std::unique_lock lock(mu_);
      ++userLoads_[name];
      if (failUsers_ > 0) {
        --failUsers_;
        return {};
      }
      auto it = users_.find(name);
      LoadedUser out{std::nullopt, true};
      if (it != users_.end()) out.user = it->second;
      AfterRead(lock);
      return out;
    };
  }

  LoadGroups Groups() {
    return
        [this](const commons::Context&,
               const std::vector<std::string>& names) -> std::optional<std::vector<models::Group>> {
          std::unique_lock lock(mu_);
          ++groupLoads_;
          if (failGroups_ > 0) {
            --failGroups_;
            return std::nullopt;
          }
          std::vector<models::Group> out;
          std::set<std::string> seen;
          for (const auto& n : names) {
            auto it = groups_.find(n);
            if (it != groups_.end() && seen.insert(n).second) out.push_back(it->second);
          }
          AfterRead(lock);
          return out;
        };
  }

  LoadPermissions Permissions() {
    return [this](const commons::Context&, const std::vector<std::string>& users,
                  const std::vector<std::string>& groups)
               -> std::optional<std::vector<models::PermissionsResponse>> {
      std::unique_lock lock(mu_);
      ++permissionLoads_;
      lastPermissionLoad_ = {users, groups};
      if (failPermissions_ > 0) {
        --failPermissions_;
        return std::nullopt;
      }
      std::vector<models::PermissionsResponse> out;
      for (const auto& [_, p] : permissions_) {
        if (!p.Actions) continue;
        bool names = false;
        for (const auto& u : users) names = names || p.Actions->Users.count(u) > 0;
        for (const auto& g : groups) names = names || p.Actions->Groups.count(g) > 0;
        if (names) out.push_back(p);
      }
      AfterRead(lock);
      return out;
    };
  }

  InvalidationCaches Caches(logging::LoggerPtr logger = nullptr) {
    const auto ctx = commons::Context::Background();
    return {NewUsersLoadingCache(ctx, Users(), commons::Duration::zero(), logger),
            NewGroupsLoadingCache(ctx, Groups(), commons::Duration::zero(), logger),
            NewPermissionsLoadingCache(ctx, Permissions(), commons::Duration::zero(), logger)};
  }

 private:
  void AfterRead(std::unique_lock<std::mutex>& lock) {
    auto step = std::exchange(afterNextLoad_, nullptr);
    lock.unlock();
    if (step) step();
  }

  mutable std::mutex mu_;
  std::function<void()> afterNextLoad_;
  std::map<std::string, models::UserResponse> users_;
  std::map<std::string, models::Group> groups_;
  std::map<std::string, models::PermissionsResponse> permissions_;
  std::map<std::string, int> userLoads_;
  std::atomic<int> groupLoads_{0};
  std::atomic<int> permissionLoads_{0};
  std::atomic<int> failUsers_{0};
  std::atomic<int> failGroups_{0};
  std::atomic<int> failPermissions_{0};
  std::pair<std::vector<std::string>, std::vector<std::string>> lastPermissionLoad_;
};

inline models::Group GroupNamed(std::string name, std::map<std::string, std::string> custom = {}) {
  models::Group g;
  g.GroupName = std::move(name);
  g.CustomData = std::move(custom);
  return g;
}

inline models::UserResponse UserNamed(std::string name, std::vector<models::Group> groups = {},
                                      std::map<std::string, std::string> custom = {}) {
  models::UserResponse u;
  u.UserName = std::move(name);
  u.Groups = std::move(groups);
  u.CustomData = std::move(custom);
  return u;
}

// A permission of a type granting actions to users and groups, with custom data text.
inline models::PermissionsResponse Permission(
    std::string name, std::map<std::string, std::vector<std::string>> users,
    std::map<std::string, std::vector<std::string>> groups = {}, std::string type = "REPO",
    std::string customData = R"({"repoKeys":["ANY"]})") {
  models::PermissionsResponse p;
  p.Name = std::move(name);
  p.ResourceType = std::move(type);
  p.CustomData = std::move(customData);
  p.Actions = models::Actions{std::move(users), std::move(groups)};
  return p;
}

}  // namespace access_client::permissions::testing
