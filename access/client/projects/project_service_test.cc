// The project service's checks over a loading cache of fixture projects and a fake permission
// cache, and its fan-out of events to subscribers.
#include "access/client/projects/project_service.h"

#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "access/client/logging/logger_testutil.h"
#include "commons/base/context_testutil.h"

namespace access_client::projects {
namespace {

using commons::testutil::kBg;
constexpr RoleAction ANNOTATE = 2;
constexpr RoleAction DEPLOY = 3;

Role RoleIn(std::vector<std::pair<std::string, std::vector<RoleAction>>> envs) {
  Role role;
  for (auto& [name, actions] : envs) role.EnvironmentActions[name] = {name, actions};
  return role;
}

ProjectPtr ProjectFixture() {
  auto p = std::make_shared<Project>();
  p->Name = "Project One";
  p->ProjectKey = "p1";
  p->Roles["Project Admin"] = RoleIn({{"DEV", {READ_REPOSITORY}}});
  p->Roles["Developer"] = RoleIn({{"DEV", {READ_REPOSITORY, ANNOTATE}}});
  p->Roles["Reader"] = RoleIn({{"PROD", {READ_REPOSITORY}}});
  p->Roles["Deployer"] = RoleIn({{"DEV", {DEPLOY}}});
  p->Users["alice"].Roles = {"Developer"};
  p->Users["Bob"].Roles = {"Project Admin"};
  p->Users["bob"].Roles = {"Reader"};
  p->Users["carol"].Roles = {"Ghost"};
  p->Groups["devs"].Roles = {"Deployer"};
  p->Groups["readers"].Roles = {"Reader"};
  p->Groups["admins"].Roles = {"Project Admin"};
  auto& repos = p->ResourceTypes["repository"].Resources;
  repos["r-dev"] = {"r-dev", {"DEV"}, false};
  repos["r-prod"] = {"r-prod", {"PROD"}, false};
  repos["r-none"] = {"r-none", {}, false};
  repos["r-shared"] = {"r-shared", {"PROD"}, true};
  return p;
}

// Platform admins and the groups of known users.
class FakeAcl final : public ProjectAcl {
 public:
  commons::Result<bool> IsAdmin(const commons::Context&, const std::string& userName, bool,
                                const std::vector<std::string>&) override {
    ++calls;
    if (userName == "broken") {
      return commons::Unexpected(commons::Error(commons::kinds::kUnavailable, "acl down"));
    }
    return userName == "root";
  }
  std::optional<models::UserResponse> GetUserInfo(const commons::Context&,
                                                  const std::string& userName, bool) override {
    ++calls;
    auto found = groups.find(userName);
    if (found == groups.end()) return std::nullopt;
    models::UserResponse user;
    user.UserName = userName;
    for (const auto& g : found->second) {
      models::Group group;
      group.GroupName = g;
      user.Groups.push_back(group);
    }
    return user;
  }

  std::map<std::string, std::vector<std::string>> groups{
      {"dave", {"admins"}}, {"erin", {"readers"}}, {"frank", {}}};
  std::atomic<int> calls{0};
};

SessionInfo User(std::string name, std::vector<std::string> groups = {}, bool apply = true) {
  return SessionInfo{std::move(name), false, apply, std::move(groups)};
}

class ProjectServiceTest : public ::testing::Test {
 protected:
  ProjectServicePtr Make(
      commons::Channel<ProjectEventPtr> ch = commons::Channel<ProjectEventPtr>(10)) {
    auto cache = NewProjectLoadingCache(
        logger_,
        [](const commons::Context&, const std::string& key) -> commons::Result<ProjectPtr> {
          if (key == "p1") return ProjectFixture();
          if (key == "down") {
            return commons::Unexpected(commons::Error(commons::kinds::kUnavailable, "down"));
          }
          return commons::Unexpected(ProjectNotFoundError(key));
        },
        [](const commons::Context&) -> commons::Result<std::vector<SlimProject>> {
          return std::vector<SlimProject>{{"Project One", "p1"}};
        },
        commons::Duration(0));
    return NewProjectServiceOver(kBg, cache, acl_, std::move(ch),
                                 {.now = [this] { return now_.load(); }, .logger = logger_});
  }

  std::shared_ptr<FakeAcl> acl_ = std::make_shared<FakeAcl>();
  std::shared_ptr<logging::RecordingLogger> logger_ = std::make_shared<logging::RecordingLogger>();
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{}};
};

std::set<std::string> Sorted(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST_F(ProjectServiceTest, PlatformAdminsSkipThePermissionCacheButNotTheResourceLookup) {
  auto service = Make();
  SessionInfo admin{"x", true, false, {}};
  EXPECT_EQ(service->IsProjectAdmin(kBg, "p1", admin), true);
  EXPECT_EQ(service->CanDoActions(kBg, "p1", {DEPLOY, 99}, admin), true);
  EXPECT_EQ(acl_->calls, 0);

  struct Case {
    std::string type;
    std::vector<std::string> names;
    std::string text;
  };
  const Case cases[] = {
      {"repository",
       {"r-dev", "gone", "also-gone"},
       "Resource 'gone' doesn't exists in project key 'p1' in resource type 'repository'"},
      {"build",
       {"r-dev"},
       "Resource '' doesn't exists in project key 'p1' in resource type 'build'"},
  };
  for (const auto& c : cases) {
    auto r = service->CanDoActionsOnResources(kBg, "p1", c.type, c.names, {READ_REPOSITORY}, admin);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_TRUE(r.error().Is(kResourceNotFound));
  }
  EXPECT_EQ(ResourceNotFoundError({"", "build", "p1"}).Text(),
            "resource type 'build' not exists in project key p1");
}

TEST_F(ProjectServiceTest, ProjectAdminAndActions) {
  auto service = Make();
  struct Case {
    const char* name;
    SessionInfo caller;
    std::vector<RoleAction> actions;
    bool projectAdmin;
    bool canDo;
  };
  const Case cases[] = {
      {"role of the user", User("Bob"), {READ_REPOSITORY}, true, true},
      {"name is not lower-cased here", User("ALICE"), {READ_REPOSITORY}, false, false},
      {"group from the permission cache", User("dave"), {READ_REPOSITORY}, true, true},
      {"group of the caller", User("x", {"admins"}), {READ_REPOSITORY}, true, true},
      {"platform admin by the cache", User("root"), {DEPLOY, 99}, true, true},
      {"developer", User("alice"), {READ_REPOSITORY, ANNOTATE}, false, true},
      {"developer may not deploy", User("alice"), {DEPLOY}, false, false},
      {"group role adds deploy", User("alice", {"devs"}), {ANNOTATE, DEPLOY}, false, true},
      {"empty action list", User("nobody"), {}, false, true},
      {"undefined role grants nothing", User("carol"), {READ_REPOSITORY}, false, false},
      {"own permissions not applied",
       User("Bob", {"admins"}, false),
       {READ_REPOSITORY},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto admin = service->IsProjectAdmin(kBg, "p1", c.caller);
    ASSERT_TRUE(admin) << admin.error().message();
    EXPECT_EQ(*admin, c.projectAdmin);
    auto can = service->CanDoActions(kBg, "p1", c.actions, c.caller);
    ASSERT_TRUE(can) << can.error().message();
    EXPECT_EQ(*can, c.canDo);
  }
  auto broken = service->IsProjectAdmin(kBg, "p1", User("broken"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "acl down");
  auto missing = service->CanDoActions(kBg, "p9", {}, User("alice"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "project `p9` not found");
}

TEST_F(ProjectServiceTest, ActionsOnResourcesFollowTheirEnvironments) {
  auto service = Make();
  struct Case {
    const char* name;
    SessionInfo caller;
    std::vector<std::string> resources;
    std::vector<RoleAction> actions;
    bool allowed;
  };
  const Case cases[] = {
      {"role in the resource's environment", User("alice"), {"r-dev"}, {READ_REPOSITORY}, true},
      {"role in another environment", User("alice"), {"r-prod"}, {READ_REPOSITORY}, false},
      {"every resource must allow", User("alice"), {"r-dev", "r-prod"}, {READ_REPOSITORY}, false},
      {"resource without environments", User("alice"), {"r-none"}, {READ_REPOSITORY}, false},
      {"every action must be allowed", User("alice"), {"r-dev"}, {READ_REPOSITORY, DEPLOY}, false},
      {"no resources", User("alice"), {}, {DEPLOY}, true},
      {"no actions", User("nobody"), {"r-dev"}, {}, true},
      {"no roles", User("nobody"), {"r-dev"}, {READ_REPOSITORY}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        service->CanDoActionsOnResources(kBg, "p1", "repository", c.resources, c.actions, c.caller);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.allowed);
  }
}

TEST_F(ProjectServiceTest, ResourcesVisibleToAUser) {
  auto service = Make();
  struct Case {
    const char* name;
    SessionInfo caller;
    std::set<std::string> visible;
  };
  const Case cases[] = {
      {"read in DEV", User("alice"), {"r-dev"}},
      {"user name lower-cased", User("ALICE"), {"r-dev"}},
      {"lower-cased name picks the lower-case membership", User("BOB"), {"r-prod", "r-shared"}},
      {"group from the permission cache", User("erin"), {"r-prod", "r-shared"}},
      {"caller's groups count when the cache knows the user",
       User("frank", {"readers"}),
       {"r-prod", "r-shared"}},
      {"caller's groups do not count otherwise", User("nobody", {"readers"}), {}},
      {"a role without READ_REPOSITORY shows nothing", User("frank", {"devs"}), {}},
      {"own permissions not applied", User("alice", {}, false), {}},
      {"platform admin sees all", User("root"), {"r-dev", "r-prod", "r-none", "r-shared"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = service->GetProjectResourcesForUser(kBg, "p1", "repository", c.caller);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Sorted(*r), c.visible);
  }
  auto none = service->GetProjectResourcesForUser(kBg, "p1", "build", User("root"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto all = service->GetProjectResources(kBg, "p1", "repository");
  ASSERT_TRUE(all);
  EXPECT_EQ(Sorted(*all), (std::set<std::string>{"r-dev", "r-prod", "r-none", "r-shared"}));
  auto noType = service->GetProjectResources(kBg, "p1", "build");
  ASSERT_TRUE(noType);
  EXPECT_TRUE(noType->empty());
}

TEST_F(ProjectServiceTest, ExistenceSharingAndSlimList) {
  auto service = Make();
  EXPECT_EQ(service->IsProjectExist(kBg, "p1"), true);
  EXPECT_EQ(service->IsProjectExist(kBg, "p9"), false);
  auto down = service->IsProjectExist(kBg, "down");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "down");

  EXPECT_EQ(service->IsSharedResource(kBg, "p1", "repository", "r-shared"), true);
  EXPECT_EQ(service->IsSharedResource(kBg, "p1", "repository", "r-dev"), false);
  for (const auto& [type, name] : std::vector<std::pair<std::string, std::string>>{
           {"repository", "gone"}, {"build", "r-dev"}}) {
    auto r = service->IsSharedResource(kBg, "p1", type, name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Resource '" + name +
                                       "' doesn't exists in project key 'p1' in resource type '" +
                                       type + "'");
  }
  auto slim = service->GetAllSlimProject(kBg);
  ASSERT_TRUE(slim);
  EXPECT_EQ(*slim, (std::vector<SlimProject>{{"Project One", "p1"}}));
}

ProjectEventPtr Event(const std::string& key) {
  return std::make_shared<const ProjectEvent>(
      ProjectEvent{key, ConfigChangeType::UPSERT, ProjectUpdateType::RESOURCE, {"r"}});
}

// Takes the next event the witness queue receives.
std::string NextKey(const commons::Channel<ProjectEventPtr>& queue) {
  auto [ctx, cancel] = commons::WithTimeout(kBg, std::chrono::seconds(10));
  auto event = queue.Recv(ctx);
  cancel();
  EXPECT_TRUE(event);
  return event ? (*event)->ProjectKey : "";
}

TEST_F(ProjectServiceTest, AFullSubscriberQueueIsEmptiedAndGetsReset) {
  commons::Channel<ProjectEventPtr> ch(10);
  auto service = Make(ch);
  auto unbuffered = service->SubscribeForProjectUpdate(kBg, commons::Channel<ProjectEventPtr>(0));
  ASSERT_FALSE(unbuffered);
  EXPECT_EQ(unbuffered.error().message(), "Channel must be buffered");

  commons::Channel<ProjectEventPtr> small(2), witness(10);
  ASSERT_TRUE(service->SubscribeForProjectUpdate(kBg, small));
  ASSERT_TRUE(service->SubscribeForProjectUpdate(kBg, witness));
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(ch.Send(kBg, Event(key)));
  for (const char* key : {"a", "b", "c"}) EXPECT_EQ(NextKey(witness), key);

  ASSERT_EQ(small.Size(), 1u);
  auto only = small.TryRecv();
  ASSERT_TRUE(only && *only);
  EXPECT_EQ((**only)->Type, ConfigChangeType::RESET);
  EXPECT_EQ((**only)->ProjectKey, "");
  EXPECT_EQ((**only)->EntityType, ProjectUpdateType::UNSPECIFIED);
}

TEST_F(ProjectServiceTest, TheOverflowWarningIsThrottledByTheTicker) {
  commons::Channel<ProjectEventPtr> ch(10);
  const auto start = now_.load();
  auto service = Make(ch);
  commons::Channel<ProjectEventPtr> never(1), witness(100);
  ASSERT_TRUE(service->SubscribeForProjectUpdate(kBg, never));
  ASSERT_TRUE(service->SubscribeForProjectUpdate(kBg, witness));
  auto warnings = [&] {
    int n = 0;
    for (const auto& [level, message] : logger_->Entries()) {
      if (level == "WARN") {
        EXPECT_EQ(message, "Blocked channel while publish project event, flushing channel...");
        ++n;
      }
    }
    return n;
  };
  // Each event after the first overflows the queue that nobody reads.
  struct Step {
    int atSecond;
    int warnings;
  };
  const Step steps[] = {{0, 0},  {0, 0},  {9, 0},  {10, 1}, {15, 1},
                        {19, 1}, {20, 2}, {45, 3}, {46, 3}};
  int i = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.atSecond);
    now_ = start + std::chrono::seconds(step.atSecond);
    const std::string key = "e" + std::to_string(i++);
    ASSERT_TRUE(ch.Send(kBg, Event(key)));
    EXPECT_EQ(NextKey(witness), key);
    EXPECT_EQ(warnings(), step.warnings);
  }
}

}  // namespace
}  // namespace access_client::projects
