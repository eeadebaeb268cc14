// The client-side model of the access service's projects, the project events the change stream
// turns into, and the error of a project that does not exist.
//
// Projects and events are shared, read-only records (ProjectPtr, ProjectEventPtr): the cache and
// every subscriber read the same instance, and nobody changes it after it was made.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/base/error.h"

namespace com::tarvos::access::v1::project {
class ProjectModel;
}  // namespace com::tarvos::access::v1::project

namespace access_client::projects {

// A role action of the role schema, by its wire number (READ_REPOSITORY is 1).
using RoleAction = int32_t;
inline constexpr RoleAction READ_REPOSITORY = 1;

struct Membership {
  std::vector<std::string> Roles;
};

struct Resource {
  std::string ResourceName;
  std::vector<std::string> Environments;
  bool IsShared = false;
};

struct ResourceGroup {
  std::map<std::string, Resource> Resources;
};

struct EnvironmentActions {
  std::string Name;
  std::vector<RoleAction> Actions;
};

struct Role {
  std::map<std::string, projects::EnvironmentActions> EnvironmentActions;
};

struct Project {
  std::string Name;
  std::string ProjectKey;
  std::map<std::string, Membership> Users;
  std::map<std::string, Membership> Groups;
  std::map<std::string, ResourceGroup> ResourceTypes;
  std::map<std::string, Role> Roles;
};

using ProjectPtr = std::shared_ptr<const Project>;

struct SlimProject {
  std::string Name;
  std::string ProjectKey;
  bool operator==(const SlimProject&) const = default;
};

// The change type of an event. Its numbers differ from the wire's (WireChangeType): convert only
// through ToEventChangeType.
enum class ConfigChangeType : int32_t { UNSPECIFIED_TYPE = 0, UPSERT = 1, REMOVE = 2, RESET = 3 };

// What an event is about; the same numbers as on the wire.
enum class ProjectUpdateType : int32_t {
  UNSPECIFIED = 0,
  PROJECT = 1,
  SHARED_RESOURCE = 2,
  RESOURCE = 3,
  GROUP = 4,
  USER = 5,
  ROLE = 6,
};

// The change type of the project change stream, as the access service numbers it.
enum class WireChangeType : int32_t {
  UNSPECIFIED_TYPE = 0,
  KEEP_ALIVE = 1,
  UPSERT = 2,
  REMOVE = 3
};

// Wire 0 → UNSPECIFIED_TYPE, 2 → UPSERT, 3 → REMOVE; KEEP_ALIVE and any other number: none.
std::optional<ConfigChangeType> ToEventChangeType(int32_t wire);
// Wire 0 to 6 → the same number; any other: none.
std::optional<ProjectUpdateType> ToEventUpdateType(int32_t wire);

struct ProjectEvent {
  std::string ProjectKey;
  ConfigChangeType Type = ConfigChangeType::UNSPECIFIED_TYPE;
  ProjectUpdateType EntityType = ProjectUpdateType::UNSPECIFIED;
  std::vector<std::string> EntityNames;
};

using ProjectEventPtr = std::shared_ptr<const ProjectEvent>;

// Drop everything derived from projects: no key, no entity names.
ProjectEventPtr ResetEvent();

// A project the access service does not have. Recognised through wrapping by Error::Is; the
// key travels as the error's payload (ProjectNotFound).
inline const commons::ErrorKind kProjectNotFound{"project not found", commons::Code::kNotFound};
struct ProjectNotFound {
  std::string ProjectKey;
};
// "project `<key>` not found".
commons::Error ProjectNotFoundError(const std::string& projectKey);

// The client model of a wire project: roles under their own name with one entry per listed
// environment, memberships under their keys, resources grouped by type (a type with no resources
// gets no group), shared when shared with all projects or with any.
ProjectPtr ToProject(const com::tarvos::access::v1::project::ProjectModel& model);

}  // namespace access_client::projects
