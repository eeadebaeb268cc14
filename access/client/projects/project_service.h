// The project service: project questions for a caller (project admin, role actions in a project or
// on its resources, visible resources, whether a project exists or a resource is shared),
// answered from the cached projects (projects/project_stream.h) and the permission cache, which
// knows the platform admins and the groups of each user; and the fan-out of project events to
// subscribers.
//
//   auto projects = client->NewProjectService();
//   commons::Channel<ProjectEventPtr> events(16);
//   (void)projects->SubscribeForProjectUpdate(ctx, events);
//   auto admin = projects->IsProjectAdmin(ctx, "proj1", session);
//
// Every check first gets the project from the cache; when that fails the check gives false (or an
// empty list) with the cache's error, except IsProjectExist, for which a project the access service
// does not have is false without error. A missing named resource or resource type in
// CanDoActionsOnResources and IsSharedResource is a ResourceNotFoundError (kResourceNotFound, the
// record as payload), also for admins.
//
// Fan-out: a task of the service takes each event from the service's queue and puts it, without
// waiting, into every subscriber's queue in subscription order. A full subscriber queue is
// emptied and gets a RESET event instead; the warning about it is logged at most once per 10 s and
// never in the service's first 10 s. Subscriptions are never removed; events are shared and
// read-only.
//
// Thread safety: every operation may be called from any task. Destroying the service (or the end
// of its context) stops the fan-out task and the project change-stream reader.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/client/logging/logger.h"
#include "access/client/models/users.h"
#include "access/client/permissions/acl.h"
#include "access/client/projects/project_cache.h"
#include "access/client/projects/project_stream.h"
#include "commons/base/channel.h"
#include "commons/base/context.h"
#include "commons/base/error.h"

namespace access_client::projects {

inline constexpr size_t kDefaultSubscribeProjectChannelBuffer = 10;
inline constexpr std::string_view kProjectAdminRole = "Project Admin";

struct SessionInfo {
  std::string Username;
  bool IsAdmin = false;
  bool UserPermissionsApply = false;
  std::vector<std::string> Groups;
};

using ResourceType = std::string;

// A named resource, or a resource type (empty name), that a project lacks.
inline const commons::ErrorKind kResourceNotFound{"resource not found", commons::Code::kNotFound};
struct ResourceNotFoundError {
  std::string ResourceType;
  std::string ResourceName;
  std::string ProjectKey;
  // "Resource '<name>' doesn't exists in project key '<key>' in resource type '<type>'" when the
  // type is set, else "resource type '<name>' not exists in project key <key>".
  std::string Text() const;
  commons::Error ToError() const;
};

// What the service asks of the permission cache.
class ProjectAcl {
 public:
  virtual ~ProjectAcl() = default;
  virtual commons::Result<bool> IsAdmin(const commons::Context& ctx, const std::string& userName,
                                        bool userPermissionsApply,
                                        const std::vector<std::string>& groups) = 0;
  // The user's record with its groups; none when the cache has none.
  virtual std::optional<models::UserResponse> GetUserInfo(const commons::Context& ctx,
                                                          const std::string& userName,
                                                          bool userPermissionsApply) = 0;
};

// The permission cache as the project service asks it.
std::shared_ptr<ProjectAcl> ProjectAclOf(permissions::AclPtr acl);

class ProjectService {
 public:
  virtual ~ProjectService() = default;

  // Admin privileges give true; else every action must be granted by some role of the caller (in
  // any of its environments). An empty action list gives true.
  virtual commons::Result<bool> CanDoActions(const commons::Context& ctx,
                                             const std::string& projectKey,
                                             const std::vector<RoleAction>& actions,
                                             const SessionInfo& caller) = 0;
  // Every named resource must exist (checked first); then admin privileges give true; else every
  // resource must allow every action through a role of the caller in one of its environments.
  virtual commons::Result<bool> CanDoActionsOnResources(
      const commons::Context& ctx, const std::string& projectKey, const ResourceType& type,
      const std::vector<std::string>& resourceNames, const std::vector<RoleAction>& actions,
      const SessionInfo& caller) = 0;
  virtual commons::Result<std::vector<SlimProject>> GetAllSlimProject(
      const commons::Context& ctx) = 0;
  // The names of the type's resources, in no fixed order; empty for a type the project lacks.
  virtual commons::Result<std::vector<std::string>> GetProjectResources(
      const commons::Context& ctx, const std::string& projectKey, const ResourceType& type) = 0;
  // All of them for admins; else those listing an environment that the caller may read
  // (READ_REPOSITORY), with the user name lower-cased.
  virtual commons::Result<std::vector<std::string>> GetProjectResourcesForUser(
      const commons::Context& ctx, const std::string& projectKey, const ResourceType& type,
      const SessionInfo& caller) = 0;
  // Admin privileges, or the role "Project Admin".
  virtual commons::Result<bool> IsProjectAdmin(const commons::Context& ctx,
                                               const std::string& projectKey,
                                               const SessionInfo& caller) = 0;
  virtual commons::Result<bool> IsProjectExist(const commons::Context& ctx,
                                               const std::string& projectKey) = 0;
  virtual commons::Result<bool> IsSharedResource(const commons::Context& ctx,
                                                 const std::string& projectKey,
                                                 const ResourceType& type,
                                                 const std::string& resourceName) = 0;
  // Adds a subscriber queue; "Channel must be buffered" for a queue of capacity 0.
  virtual commons::Status SubscribeForProjectUpdate(const commons::Context& ctx,
                                                    commons::Channel<ProjectEventPtr> queue) = 0;
};

using ProjectServicePtr = std::shared_ptr<ProjectService>;

// The service over the project cache kept by the change stream on `channels`: resubscribe cycle
// (0: 300 s), backoff 10 ms doubling up to 3 s, an event queue of `capacity`.
ProjectServicePtr NewAccessProjectService(const commons::Context& ctx, ChannelSource channels,
                                          const traceid_appender::TraceIdSupplier* supplier,
                                          commons::Duration resubscribeCycle, size_t capacity,
                                          std::shared_ptr<ProjectAcl> acl);

// The service over a given cache and event queue (the queue the cache's reader fills), with a
// clock for the Throttle of the overflow warning and a logger (null: the process's).
struct ProjectServiceOptions {
  std::function<std::chrono::steady_clock::time_point()> now;
  logging::LoggerPtr logger;
};
ProjectServicePtr NewProjectServiceOver(const commons::Context& ctx, ProjectConfigCachePtr cache,
                                        std::shared_ptr<ProjectAcl> acl,
                                        commons::Channel<ProjectEventPtr> ch,
                                        ProjectServiceOptions options);

}  // namespace access_client::projects
