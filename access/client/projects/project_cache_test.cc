#include "access/client/projects/project_cache.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base/context_testutil.h"

namespace access_client::projects {
namespace {

using commons::testutil::kBg;

// A project directory whose loaders can run a step between reading and returning.
struct ProjectDirectory {
  std::string name = "old";
  int projectLoads = 0;
  int slimLoads = 0;
  std::function<void()> afterNextLoad;

  void AfterRead() {
    auto step = std::exchange(afterNextLoad, nullptr);
    if (step) step();
  }
  ProjectConfigCachePtr Cache() {
    return NewProjectLoadingCache(
        nullptr,
        [this](const commons::Context&, const std::string& key) -> commons::Result<ProjectPtr> {
          ++projectLoads;
          auto p = std::make_shared<Project>();
          p->Name = name;
          p->ProjectKey = key;
          AfterRead();
          return ProjectPtr(std::move(p));
        },
        [this](const commons::Context&) -> commons::Result<std::vector<SlimProject>> {
          ++slimLoads;
          std::vector<SlimProject> list{SlimProject{}};
          list[0].Name = name;
          list[0].ProjectKey = "proj1";
          AfterRead();
          return list;
        },
        commons::Duration::zero());
  }
};

// A project changes while it loads and its invalidation arrives before the load returns: the
// load's older answer is not kept, so the next lookup sees the change.
TEST(ProjectCacheTest, AnInvalidationDuringALoadIsNotUndoneByIt) {
  for (const bool cleaned : {false, true}) {
    SCOPED_TRACE(cleaned ? "Clean" : "Invalidate");
    ProjectDirectory dir;
    auto cache = dir.Cache();
    dir.afterNextLoad = [&] {
      dir.name = "new";
      cleaned ? cache->Clean() : cache->Invalidate(kBg, "proj1");
    };
    EXPECT_EQ((*cache->GetProject(kBg, "proj1"))->Name, "old");
    EXPECT_EQ((*cache->GetProject(kBg, "proj1"))->Name, "new");
    EXPECT_EQ((*cache->GetProject(kBg, "proj1"))->Name, "new");
    EXPECT_EQ(dir.projectLoads, 2);

    dir.name = "newer";
    dir.afterNextLoad = [&] {
      dir.name = "newest";
      cleaned ? cache->Clean() : cache->InvalidateProjectsSlim();
    };
    EXPECT_EQ(cache->GetAllSlimProject(kBg)->at(0).Name, "newer");
    EXPECT_EQ(cache->GetAllSlimProject(kBg)->at(0).Name, "newest");
    EXPECT_EQ(cache->GetAllSlimProject(kBg)->at(0).Name, "newest");
    EXPECT_EQ(dir.slimLoads, 2);
  }
}

// An invalidation of another project during a load keeps the load's answer.
TEST(ProjectCacheTest, ALoadIsKeptWhenAnotherProjectWasInvalidated) {
  ProjectDirectory dir;
  auto cache = dir.Cache();
  dir.afterNextLoad = [&] { cache->Invalidate(kBg, "proj2"); };
  ASSERT_TRUE(cache->GetProject(kBg, "proj1"));
  ASSERT_TRUE(cache->GetProject(kBg, "proj1"));
  EXPECT_EQ(dir.projectLoads, 1);
}

}  // namespace
}  // namespace access_client::projects
