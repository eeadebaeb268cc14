#include "access/client/projects/project_cache.h"

#include "access/client/utils/expiring_map.h"

namespace access_client::projects {
namespace {

constexpr const char* kAllSlimProjects = "allSlimProjects";

// A project's text in the debug log.
std::string Text(const Project& p) { return "{" + p.Name + " " + p.ProjectKey + "}"; }
std::string Text(const std::vector<SlimProject>& list) {
  std::string out = "[";
  for (const auto& p : list) {
    if (out.size() > 1) out += " ";
    out += "{" + p.Name + " " + p.ProjectKey + "}";
  }
  return out + "]";
}

class ProjectConfigCacheImpl final : public ProjectConfigCache {
 public:
  ProjectConfigCacheImpl(logging::LoggerPtr logger, ProjectLoader loadProject,
                         SlimProjectsLoader loadAllSlimProjects, commons::Duration duration)
      : projectCache({.expiry = Normalized(duration), .sweep_interval = Normalized(duration)}),
        slimProjectCache({.expiry = Normalized(duration), .sweep_interval = Normalized(duration)}),
        loadProject(std::move(loadProject)),
        loadAllSlimProjects(std::move(loadAllSlimProjects)),
        logger(logger ? std::move(logger) : logging::DefaultLogger()) {}

  void Clean() override {
    projectCache.Clear();
    slimProjectCache.Clear();
  }

  commons::Result<std::vector<SlimProject>> GetAllSlimProject(
      const commons::Context& ctx) override {
    if (auto cached = slimProjectCache.Get(kAllSlimProjects)) {
      logger->Debugf(ctx, "Projects found in cache: %v", Text(*cached));
      return *cached;
    }
    auto ticket = slimProjectCache.Watch(kAllSlimProjects);
    auto loaded = loadAllSlimProjects(ctx);
    if (!loaded) return loaded;
    slimProjectCache.SetIfCurrent(ticket, *loaded);
    return loaded;
  }

  commons::Result<ProjectPtr> GetProject(const commons::Context& ctx,
                                         const std::string& projectKey) override {
    if (auto cached = projectCache.Get(projectKey)) {
      logger->Debugf(ctx, "Project found in cache: %v", Text(**cached));
      return *cached;
    }
    auto ticket = projectCache.Watch(projectKey);
    auto loaded = loadProject(ctx, projectKey);
    if (!loaded) return loaded;
    projectCache.SetIfCurrent(ticket, *loaded);
    return loaded;
  }

  void Invalidate(const commons::Context& ctx, const std::string& projectKey) override {
    logger->Debugf(ctx, "Invalidate key: %v", projectKey);
    projectCache.Delete(projectKey);
  }

  void InvalidateProjectsSlim() override { slimProjectCache.Clear(); }

 private:
  static commons::Duration Normalized(commons::Duration d) {
    return d < commons::Duration::zero() ? std::chrono::seconds(300) : d;
  }

  utils::ExpiringMap<std::string, ProjectPtr> projectCache;
  utils::ExpiringMap<std::string, std::vector<SlimProject>> slimProjectCache;
  ProjectLoader loadProject;
  SlimProjectsLoader loadAllSlimProjects;
  logging::LoggerPtr logger;
};

}  // namespace

ProjectConfigCachePtr NewProjectLoadingCache(logging::LoggerPtr logger, ProjectLoader loadProject,
                                             SlimProjectsLoader loadAllSlimProjects,
                                             commons::Duration duration) {
  return std::make_shared<ProjectConfigCacheImpl>(std::move(logger), std::move(loadProject),
                                                  std::move(loadAllSlimProjects), duration);
}

}  // namespace access_client::projects
