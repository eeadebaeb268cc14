#include "access/client/projects/project_service.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "commons/base/format.h"
#include "commons/utils/stringutil/stringutil.h"

namespace access_client::projects {
namespace {

constexpr std::chrono::seconds kWarningPeriod{10};

// A ticker of one period started at construction, whose ticks a caller takes without waiting: at
// most one is pending, so the action it throttles runs at most once per period and never within
// the first.
class Throttle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Throttle(Clock now, std::chrono::steady_clock::duration period)
      : now_(std::move(now)), period_(period), next_(now_() + period) {}

  bool TryTick() {
    auto now = now_();
    if (now < next_) return false;
    // Ticks missed while one was pending are dropped.
    next_ += period_ * ((now - next_) / period_ + 1);
    return true;
  }

 private:
  Clock now_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

bool Lists(const std::vector<RoleAction>& actions, RoleAction action) {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

class AclForProjects final : public ProjectAcl {
 public:
  explicit AclForProjects(permissions::AclPtr acl) : acl_(std::move(acl)) {}
  commons::Result<bool> IsAdmin(const commons::Context& ctx, const std::string& userName,
                                bool userPermissionsApply,
                                const std::vector<std::string>& groups) override {
    return acl_->IsAdmin(ctx, userName, userPermissionsApply, groups);
  }
  std::optional<models::UserResponse> GetUserInfo(const commons::Context& ctx,
                                                  const std::string& userName,
                                                  bool userPermissionsApply) override {
    return acl_->GetUserInfo(ctx, userName, userPermissionsApply, {});
  }

 private:
  permissions::AclPtr acl_;
};

class ProjectServiceImpl final : public ProjectService {
 public:
  ProjectServiceImpl(const commons::Context& ctx, ProjectConfigCachePtr cache,
                     std::shared_ptr<ProjectAcl> acl, commons::Channel<ProjectEventPtr> ch,
                     ProjectServiceOptions options)
      : logger(options.logger ? options.logger : logging::GetLogger()),
        projectsCache(std::move(cache)),
        acl(std::move(acl)),
        ch(std::move(ch)),
        throttle_(options.now ? std::move(options.now)
                              : Throttle::Clock([] { return std::chrono::steady_clock::now(); }),
                  kWarningPeriod) {
    std::tie(lifetime, stop) = commons::WithCancel(ctx);
    fanOut = std::thread([this] { Publish(); });
  }

  ~ProjectServiceImpl() override {
    stop();
    fanOut.join();
  }

  commons::Result<bool> CanDoActions(const commons::Context& ctx, const std::string& projectKey,
                                     const std::vector<RoleAction>& actions,
                                     const SessionInfo& caller) override {
    auto project = projectsCache->GetProject(ctx, projectKey);
    if (!project) return commons::Unexpected(project.error());
    auto admin = hasAdminPrivileges(ctx, caller);
    if (!admin || *admin) return admin;
    auto roles = rolesOf(ctx, **project, caller);
    for (RoleAction action : actions) {
      bool granted = std::any_of(roles.begin(), roles.end(), [&](const Role* role) {
        return std::any_of(role->EnvironmentActions.begin(), role->EnvironmentActions.end(),
                           [&](const auto& entry) { return Lists(entry.second.Actions, action); });
      });
      if (!granted) return false;
    }
    return true;
  }

  commons::Result<bool> CanDoActionsOnResources(const commons::Context& ctx,
                                                const std::string& projectKey,
                                                const ResourceType& type,
                                                const std::vector<std::string>& resourceNames,
                                                const std::vector<RoleAction>& actions,
                                                const SessionInfo& caller) override {
    auto project = projectsCache->GetProject(ctx, projectKey);
    if (!project) return commons::Unexpected(project.error());
    auto group = (*project)->ResourceTypes.find(type);
    if (group == (*project)->ResourceTypes.end()) {
      return commons::Unexpected(ResourceNotFoundError{type, "", projectKey}.ToError());
    }
    std::vector<const Resource*> resources;
    for (const auto& name : resourceNames) {
      auto found = group->second.Resources.find(name);
      if (found == group->second.Resources.end()) {
        return commons::Unexpected(ResourceNotFoundError{type, name, projectKey}.ToError());
      }
      resources.push_back(&found->second);
    }
    auto admin = hasAdminPrivileges(ctx, caller);
    if (!admin || *admin) return admin;
    if (resources.empty() || actions.empty()) return true;
    auto roles = rolesOf(ctx, **project, caller);
    if (roles.empty()) return false;
    for (const auto* resource : resources) {
      for (RoleAction action : actions) {
        bool allowed = std::any_of(roles.begin(), roles.end(), [&](const Role* role) {
          return std::any_of(resource->Environments.begin(), resource->Environments.end(),
                             [&](const std::string& environment) {
                               auto entry = role->EnvironmentActions.find(environment);
                               return entry != role->EnvironmentActions.end() &&
                                      Lists(entry->second.Actions, action);
                             });
        });
        if (!allowed) return false;
      }
    }
    return true;
  }

  commons::Result<std::vector<SlimProject>> GetAllSlimProject(
      const commons::Context& ctx) override {
    return projectsCache->GetAllSlimProject(ctx);
  }

  commons::Result<std::vector<std::string>> GetProjectResources(const commons::Context& ctx,
                                                                const std::string& projectKey,
                                                                const ResourceType& type) override {
    auto project = projectsCache->GetProject(ctx, projectKey);
    if (!project) return commons::Unexpected(project.error());
    std::vector<std::string> names;
    auto group = (*project)->ResourceTypes.find(type);
    if (group == (*project)->ResourceTypes.end()) return names;
    for (const auto& [name, resource] : group->second.Resources) names.push_back(name);
    return names;
  }

  commons::Result<std::vector<std::string>> GetProjectResourcesForUser(
      const commons::Context& ctx, const std::string& projectKey, const ResourceType& type,
      const SessionInfo& caller) override {
    auto project = projectsCache->GetProject(ctx, projectKey);
    if (!project) return commons::Unexpected(project.error());
    std::vector<std::string> names;
    auto group = (*project)->ResourceTypes.find(type);
    if (group == (*project)->ResourceTypes.end()) return names;
    auto admin = hasAdminPrivileges(ctx, caller);
    if (!admin) return commons::Unexpected(admin.error());
    if (*admin) {
      for (const auto& [name, resource] : group->second.Resources) names.push_back(name);
      return names;
    }
    auto visible = visibleEnvironments(ctx, **project,
                                       commons::stringutil::ToLowerAscii(caller.Username), caller);
    for (const auto& [name, resource] : group->second.Resources) {
      if (std::any_of(resource.Environments.begin(), resource.Environments.end(),
                      [&](const std::string& e) { return visible.contains(e); })) {
        names.push_back(name);
      }
    }
    return names;
  }

  commons::Result<bool> IsProjectAdmin(const commons::Context& ctx, const std::string& projectKey,
                                       const SessionInfo& caller) override {
    auto project = projectsCache->GetProject(ctx, projectKey);
    if (!project) return commons::Unexpected(project.error());
    auto admin = hasAdminPrivileges(ctx, caller);
    if (!admin || *admin) return admin;
    return roleNamesOf(ctx, **project, caller).contains(std::string(kProjectAdminRole));
  }

  commons::Result<bool> IsProjectExist(const commons::Context& ctx,
                                       const std::string& projectKey) override {
    auto project = projectsCache->GetProject(ctx, projectKey);
    if (project) return true;
    if (project.error().Is(kProjectNotFound)) return false;
    return commons::Unexpected(project.error());
  }

  commons::Result<bool> IsSharedResource(const commons::Context& ctx, const std::string& projectKey,
                                         const ResourceType& type,
                                         const std::string& resourceName) override {
    auto project = projectsCache->GetProject(ctx, projectKey);
    if (!project) return commons::Unexpected(project.error());
    auto group = (*project)->ResourceTypes.find(type);
    if (group != (*project)->ResourceTypes.end()) {
      auto found = group->second.Resources.find(resourceName);
      if (found != group->second.Resources.end()) return found->second.IsShared;
    }
    return commons::Unexpected(ResourceNotFoundError{type, resourceName, projectKey}.ToError());
  }

  commons::Status SubscribeForProjectUpdate(const commons::Context&,
                                            commons::Channel<ProjectEventPtr> queue) override {
    if (queue.Capacity() < 1) {
      return commons::Unexpected(
          commons::Error(commons::kinds::kInvalidArgument, "Channel must be buffered"));
    }
    std::unique_lock lock(mu);
    subChans.push_back(std::move(queue));
    return {};
  }

 private:
  commons::Result<bool> hasAdminPrivileges(const commons::Context& ctx, const SessionInfo& caller) {
    if (caller.IsAdmin) return true;
    return acl->IsAdmin(ctx, caller.Username, caller.UserPermissionsApply, caller.Groups);
  }

  // The user's groups in the permission cache and the caller's own.
  std::set<std::string> groupsOf(const commons::Context& ctx, const SessionInfo& caller) {
    std::set<std::string> groups(caller.Groups.begin(), caller.Groups.end());
    if (auto user = acl->GetUserInfo(ctx, caller.Username, caller.UserPermissionsApply)) {
      for (const auto& g : user->Groups) groups.insert(g.GroupName);
    }
    return groups;
  }

  std::set<std::string> roleNamesOf(const commons::Context& ctx, const Project& project,
                                    const SessionInfo& caller) {
    std::set<std::string> names;
    if (!caller.UserPermissionsApply) return names;
    if (auto user = project.Users.find(caller.Username); user != project.Users.end()) {
      names.insert(user->second.Roles.begin(), user->second.Roles.end());
    }
    for (const auto& group : groupsOf(ctx, caller)) {
      if (auto found = project.Groups.find(group); found != project.Groups.end()) {
        names.insert(found->second.Roles.begin(), found->second.Roles.end());
      }
    }
    return names;
  }

  // The project's roles of the caller; names the project does not define are skipped.
  std::vector<const Role*> rolesOf(const commons::Context& ctx, const Project& project,
                                   const SessionInfo& caller) {
    std::vector<const Role*> roles;
    for (const auto& name : roleNamesOf(ctx, project, caller)) {
      if (auto role = project.Roles.find(name); role != project.Roles.end()) {
        roles.push_back(&role->second);
      }
    }
    return roles;
  }

  static void AddReadable(const Project& project, const Membership& membership,
                          std::set<std::string>& environments) {
    for (const auto& roleName : membership.Roles) {
      auto role = project.Roles.find(roleName);
      if (role == project.Roles.end()) continue;
      for (const auto& [environment, entry] : role->second.EnvironmentActions) {
        if (Lists(entry.Actions, READ_REPOSITORY)) environments.insert(environment);
      }
    }
  }

  std::set<std::string> visibleEnvironments(const commons::Context& ctx, const Project& project,
                                            const std::string& lowerUserName,
                                            const SessionInfo& caller) {
    std::set<std::string> environments;
    if (!caller.UserPermissionsApply) return environments;
    if (auto user = project.Users.find(lowerUserName); user != project.Users.end()) {
      AddReadable(project, user->second, environments);
    }
    auto record = acl->GetUserInfo(ctx, lowerUserName, caller.UserPermissionsApply);
    if (!record) return environments;
    auto addGroup = [&](const std::string& name) {
      if (auto group = project.Groups.find(name); group != project.Groups.end()) {
        AddReadable(project, group->second, environments);
      }
    };
    for (const auto& g : record->Groups) addGroup(g.GroupName);
    for (const auto& g : caller.Groups) addGroup(g);
    return environments;
  }

  void Publish() {
    while (true) {
      auto event = ch.Recv(lifetime);
      if (!event) return;
      std::shared_lock lock(mu);
      for (const auto& queue : subChans) {
        if (queue.TrySend(*event)) continue;
        if (throttle_.TryTick()) {
          logger->Warnf(lifetime,
                        "Blocked channel while publish project event, flushing channel...");
        }
        while (auto pending = queue.TryRecv()) {
          if (!*pending) break;  // closed
        }
        (void)queue.TrySend(ResetEvent());
      }
    }
  }

  logging::LoggerPtr logger;
  ProjectConfigCachePtr projectsCache;
  std::shared_ptr<ProjectAcl> acl;
  std::shared_mutex mu;
  std::vector<commons::Channel<ProjectEventPtr>> subChans;
  commons::Channel<ProjectEventPtr> ch;
  Throttle throttle_;  // the fan-out task's only
  commons::Context lifetime = commons::Context::Background();
  commons::CancelFunc stop;
  std::thread fanOut;
};

}  // namespace

std::string ResourceNotFoundError::Text() const {
  if (!ResourceType.empty()) {
    return commons::Sprintf(
        "Resource '%s' doesn't exists in project key '%s' in resource type '%s'", ResourceName,
        ProjectKey, ResourceType);
  }
  return commons::Sprintf("resource type '%s' not exists in project key %s", ResourceName,
                          ProjectKey);
}

commons::Error ResourceNotFoundError::ToError() const {
  return commons::Error(kResourceNotFound, Text()).WithPayload(*this);
}

std::shared_ptr<ProjectAcl> ProjectAclOf(permissions::AclPtr acl) {
  return std::make_shared<AclForProjects>(std::move(acl));
}

ProjectServicePtr NewProjectServiceOver(const commons::Context& ctx, ProjectConfigCachePtr cache,
                                        std::shared_ptr<ProjectAcl> acl,
                                        commons::Channel<ProjectEventPtr> ch,
                                        ProjectServiceOptions options) {
  return std::make_shared<ProjectServiceImpl>(ctx, std::move(cache), std::move(acl), std::move(ch),
                                              std::move(options));
}

ProjectServicePtr NewAccessProjectService(const commons::Context& ctx, ChannelSource channels,
                                          const traceid_appender::TraceIdSupplier* supplier,
                                          commons::Duration resubscribeCycle, size_t capacity,
                                          std::shared_ptr<ProjectAcl> acl) {
  commons::Channel<ProjectEventPtr> ch(capacity);
  ReaderOptions options;
  options.resubscribeCycle =
      resubscribeCycle > commons::Duration::zero() ? resubscribeCycle : std::chrono::seconds(300);
  auto cache = NewReadyProjectCache(ctx, std::move(channels), supplier, options, ch);
  return NewProjectServiceOver(ctx, std::move(cache), std::move(acl), std::move(ch), {});
}

}  // namespace access_client::projects
