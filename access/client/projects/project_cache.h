// The project cache: projects by key and the caller's list of slim projects, loaded on a miss and
// kept until they are removed (Invalidate, InvalidateProjectsSlim, Clean) or expire.
//
//   auto cache = NewProjectLoadingCache(logger, loadProject, loadAllSlimProjects, Duration(0));
//   auto project = cache->GetProject(ctx, "proj1");   // loads once, then from memory
//
// A failed load caches nothing and returns the loader's error; a load that an invalidation (or
// Clean) overtook returns its answer but keeps none of it. Concurrent misses of one key each call
// the loader.
//
// Thread safety: every operation may be called from any task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/client/logging/logger.h"
#include "access/client/projects/project.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"

namespace access_client::projects {

using ProjectLoader =
    std::function<commons::Result<ProjectPtr>(const commons::Context& ctx, const std::string& key)>;
using SlimProjectsLoader =
    std::function<commons::Result<std::vector<SlimProject>>(const commons::Context& ctx)>;

class ProjectConfigCache {
 public:
  virtual ~ProjectConfigCache() = default;
  // Empties both caches.
  virtual void Clean() = 0;
  virtual commons::Result<std::vector<SlimProject>> GetAllSlimProject(
      const commons::Context& ctx) = 0;
  virtual commons::Result<ProjectPtr> GetProject(const commons::Context& ctx,
                                                 const std::string& projectKey) = 0;
  // Removes that project.
  virtual void Invalidate(const commons::Context& ctx, const std::string& projectKey) = 0;
  // Empties the slim list.
  virtual void InvalidateProjectsSlim() = 0;
};

using ProjectConfigCachePtr = std::shared_ptr<ProjectConfigCache>;

// Entries live `duration` (0: for ever, negative: 300 s), swept at that interval.
ProjectConfigCachePtr NewProjectLoadingCache(logging::LoggerPtr logger, ProjectLoader loadProject,
                                             SlimProjectsLoader loadAllSlimProjects,
                                             commons::Duration duration);

}  // namespace access_client::projects
