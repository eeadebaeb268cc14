#include "access/client/projects/project.h"

#include "access/contracts/project/project.pb.h"
#include "commons/base/format.h"

namespace access_client::projects {

std::optional<ConfigChangeType> ToEventChangeType(int32_t wire) {
  switch (static_cast<WireChangeType>(wire)) {
    case WireChangeType::UNSPECIFIED_TYPE:
      return ConfigChangeType::UNSPECIFIED_TYPE;
    case WireChangeType::UPSERT:
      return ConfigChangeType::UPSERT;
    case WireChangeType::REMOVE:
      return ConfigChangeType::REMOVE;
    case WireChangeType::KEEP_ALIVE:
      break;
  }
  return std::nullopt;
}

std::optional<ProjectUpdateType> ToEventUpdateType(int32_t wire) {
  if (wire < 0 || wire > static_cast<int32_t>(ProjectUpdateType::ROLE)) return std::nullopt;
  return static_cast<ProjectUpdateType>(wire);
}

ProjectEventPtr ResetEvent() {
  return std::make_shared<const ProjectEvent>(
      ProjectEvent{"", ConfigChangeType::RESET, ProjectUpdateType::UNSPECIFIED, {}});
}

commons::Error ProjectNotFoundError(const std::string& projectKey) {
  return commons::Errorf(kProjectNotFound, "project `%s` not found", projectKey)
      .WithPayload(ProjectNotFound{projectKey});
}

ProjectPtr ToProject(const com::tarvos::access::v1::project::ProjectModel& model) {
  auto project = std::make_shared<Project>();
  project->Name = model.name();
  project->ProjectKey = model.project_key();
  for (const auto& [key, role] : model.roles()) {
    // Under the role's own name, not the map's key.
    Role& out = project->Roles[role.name()];
    std::vector<RoleAction> actions(role.actions().begin(), role.actions().end());
    for (const auto& environment : role.environments()) {
      out.EnvironmentActions[environment] = EnvironmentActions{environment, actions};
    }
  }
  for (const auto& [name, membership] : model.users()) {
    project->Users[name].Roles.assign(membership.roles().begin(), membership.roles().end());
  }
  for (const auto& [name, membership] : model.groups()) {
    project->Groups[name].Roles.assign(membership.roles().begin(), membership.roles().end());
  }
  for (const auto& [type, entities] : model.resources()) {
    for (const auto& entity : entities.resources()) {
      project->ResourceTypes[type].Resources[entity.resource_name()] =
          Resource{entity.resource_name(),
                   {entity.environments().begin(), entity.environments().end()},
                   entity.shared_with_all_projects() || !entity.shared_with_projects().empty()};
    }
  }
  return project;
}

}  // namespace access_client::projects
