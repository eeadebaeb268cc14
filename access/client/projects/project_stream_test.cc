// The project cache and its change-stream reader against a ProjectResource server on 127.0.0.1.
#include "access/client/projects/project_stream.h"

#include <gtest/gtest.h>

#include "access/client/logging/logger_testutil.h"
#include "access/client/projects/fake_projects_testutil.h"
#include "access/contracts/project/project.pb.h"
#include "commons/base/context_testutil.h"

namespace access_client::projects {
namespace {

using testing::Change;
using testing::FakeProjectResource;
namespace wire = com::tarvos::access::v1::project;

using commons::testutil::kBg;

wire::ProjectsModel Model(const std::string& key) {
  wire::ProjectsModel m;
  m.mutable_projects()->set_name("name-" + key);
  m.mutable_projects()->set_project_key(key);
  return m;
}

TEST(ProjectConversionTest, RolesMembershipsAndResources) {
  wire::ProjectModel m;
  m.set_name("Proj");
  m.set_project_key("p1");
  auto& dev = (*m.mutable_roles())["map-key"];
  dev.set_name("Developer");
  dev.add_actions(com::tarvos::access::v1::role::READ_REPOSITORY);
  dev.add_actions(static_cast<com::tarvos::access::v1::role::RoleAction>(4));
  dev.add_environments("DEV");
  dev.add_environments("PROD");
  (*m.mutable_roles())["idle"].set_name("Idle");  // no environments
  (*m.mutable_users())["alice"].add_roles("Developer");
  (*m.mutable_groups())["readers"].add_roles("Idle");
  auto& repos = (*m.mutable_resources())["repository"];
  struct Shared {
    const char* name;
    std::vector<std::string> withProjects;
    bool withAll;
    bool isShared;
  };
  const Shared cases[] = {
      {"by-list", {"p2"}, false, true},
      {"by-all", {}, true, true},
      {"both", {"p2"}, true, true},
      {"private", {}, false, false},
  };
  for (const auto& c : cases) {
    auto* r = repos.add_resources();
    r->set_resource_name(c.name);
    r->add_environments("DEV");
    for (const auto& p : c.withProjects) r->add_shared_with_projects(p);
    r->set_shared_with_all_projects(c.withAll);
  }
  (*m.mutable_resources())["build"];  // an empty list

  auto p = ToProject(m);
  EXPECT_EQ(p->Name, "Proj");
  EXPECT_EQ(p->ProjectKey, "p1");
  ASSERT_EQ(p->Roles.count("Developer"), 1u);
  EXPECT_EQ(p->Roles.count("map-key"), 0u);
  const auto& envs = p->Roles.at("Developer").EnvironmentActions;
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_EQ(envs.at("PROD").Name, "PROD");
  EXPECT_EQ(envs.at("PROD").Actions, (std::vector<RoleAction>{READ_REPOSITORY, 4}));
  EXPECT_TRUE(p->Roles.at("Idle").EnvironmentActions.empty());
  EXPECT_EQ(p->Users.at("alice").Roles, std::vector<std::string>{"Developer"});
  EXPECT_EQ(p->Groups.at("readers").Roles, std::vector<std::string>{"Idle"});
  EXPECT_EQ(p->ResourceTypes.count("build"), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& r = p->ResourceTypes.at("repository").Resources.at(c.name);
    EXPECT_EQ(r.ResourceName, c.name);
    EXPECT_EQ(r.IsShared, c.isShared);
    EXPECT_EQ(r.Environments, std::vector<std::string>{"DEV"});
  }
}

TEST(ProjectConversionTest, ChangeTypesMapOnlyThroughTheTable) {
  EXPECT_EQ(ToEventChangeType(0), ConfigChangeType::UNSPECIFIED_TYPE);
  EXPECT_EQ(ToEventChangeType(1), std::nullopt);  // keep-alive
  EXPECT_EQ(ToEventChangeType(2), ConfigChangeType::UPSERT);
  EXPECT_EQ(ToEventChangeType(3), ConfigChangeType::REMOVE);
  EXPECT_EQ(ToEventChangeType(4), std::nullopt);
  for (int t = 0; t <= 6; ++t) EXPECT_EQ(static_cast<int>(*ToEventUpdateType(t)), t);
  EXPECT_EQ(ToEventUpdateType(7), std::nullopt);
  EXPECT_EQ(ToEventUpdateType(-1), std::nullopt);
}

class ProjectStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    supplier_ = traceid_appender::DefaultTraceIdSupplier();
    ReaderOptions options;
    options.logger = logger_;
    cache_ = NewReadyProjectCache(
        kBg,
        [this](const commons::Context&) -> commons::Result<std::shared_ptr<grpc::Channel>> {
          return server_.Channel();
        },
        &supplier_, options, events_);
  }
  void TearDown() override { cache_.reset(); }

  ProjectEventPtr NextEvent() {
    auto [ctx, cancel] = commons::WithTimeout(kBg, std::chrono::seconds(10));
    auto event = events_.Recv(ctx);
    cancel();
    EXPECT_TRUE(event) << "no event";
    return event ? *event : nullptr;
  }
  void ExpectReset() {
    auto event = NextEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Type, ConfigChangeType::RESET);
    EXPECT_EQ(event->ProjectKey, "");
    EXPECT_EQ(event->EntityType, ProjectUpdateType::UNSPECIFIED);
    EXPECT_TRUE(event->EntityNames.empty());
  }
  // A change that yields an event, to tell that everything pushed before it was handled.
  void Sync() {
    server_.Push(Change("marker", 0, 0));
    auto event = NextEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->ProjectKey, "marker");
  }
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const auto& [level, message] : logger_->Entries()) {
      if (level == "WARN") out.push_back(message);
    }
    return out;
  }

  FakeProjectResource server_;
  std::shared_ptr<logging::RecordingLogger> logger_ = std::make_shared<logging::RecordingLogger>();
  traceid_appender::TraceIdSupplier supplier_;
  commons::Channel<ProjectEventPtr> events_{10};
  ProjectConfigCachePtr cache_;
};

TEST_F(ProjectStreamTest, GetProjectLoadsOnceAndTellsAMissingProjectByKind) {
  ExpectReset();
  server_.SetProject("p1", {{Model("p1")}});
  auto ctx = commons::WithValue(kBg, "uber-trace-id", std::string("t-1"));
  for (int i = 0; i < 2; ++i) {
    auto p = cache_->GetProject(ctx, "p1");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ((*p)->Name, "name-p1");
  }
  EXPECT_EQ(server_.ProjectCalls("p1"), 1);
  EXPECT_EQ(server_.LastTraceIds(), std::vector<std::string>{"t-1"});

  struct Case {
    std::string key;
    FakeProjectResource::Script<wire::ProjectsModel> script;
    std::string text;
    bool notFound;
  };
  const Case cases[] = {
      {"empty", {}, "project `empty` not found", true},
      {"no-record", {{wire::ProjectsModel()}}, "project `no-record` not found", true},
      {"down",
       {{}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")},
       "Error finding object down down",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    server_.SetProject(c.key, c.script);
    for (int i = 1; i <= 2; ++i) {
      auto p = cache_->GetProject(kBg, c.key);
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.text);
      EXPECT_EQ(p.error().Is(kProjectNotFound), c.notFound);
      EXPECT_EQ(server_.ProjectCalls(c.key), i);  // nothing cached
    }
  }
  auto wrapped = cache_->GetProject(kBg, "empty");
  ASSERT_FALSE(wrapped);
  const auto* payload =
      commons::Errorf("outer: %w", wrapped.error()).FindPayload<ProjectNotFound>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->ProjectKey, "empty");
}

TEST_F(ProjectStreamTest, SlimListReadsToTheEndAndDropsItOnAFailure) {
  ExpectReset();
  wire::GetUserContextProjectsResponse a, b;
  a.mutable_project()->set_name("A");
  a.mutable_project()->set_project_key("a");
  server_.SetUserProjects({{a, b}});
  auto list = cache_->GetAllSlimProject(kBg);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, (std::vector<SlimProject>{{"A", "a"}, {"", ""}}));
  ASSERT_TRUE(cache_->GetAllSlimProject(kBg));
  EXPECT_EQ(server_.UserProjectCalls(), 1);

  cache_->InvalidateProjectsSlim();
  server_.SetUserProjects({{a}, grpc::Status(grpc::StatusCode::INTERNAL, "midway")});
  auto failed = cache_->GetAllSlimProject(kBg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "midway");
  EXPECT_FALSE(cache_->GetAllSlimProject(kBg));
  EXPECT_EQ(server_.UserProjectCalls(), 3);
}

TEST_F(ProjectStreamTest, ChangesInvalidateAndBecomeEvents) {
  ExpectReset();
  server_.SetProject("p1", {{Model("p1")}});
  server_.SetUserProjects({});
  struct Case {
    const char* name;
    int type;
    int entityType;
    bool removesProject;
    bool emptiesSlimList;
    std::optional<ConfigChangeType> event;
  };
  const Case cases[] = {
      {"upsert", 2, 3, true, false, ConfigChangeType::UPSERT},
      {"remove", 3, 5, true, false, ConfigChangeType::REMOVE},
      {"keep-alive", 1, 1, false, false, std::nullopt},
      {"unspecified", 0, 4, false, false, ConfigChangeType::UNSPECIFIED_TYPE},
      {"project entity", 0, 1, false, true, ConfigChangeType::UNSPECIFIED_TYPE},
      {"upsert of a project", 2, 1, true, true, ConfigChangeType::UPSERT},
      {"unknown type", 4, 3, false, false, std::nullopt},
      {"unknown entity", 2, 7, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cache_->GetProject(kBg, "p1"));
    ASSERT_TRUE(cache_->GetAllSlimProject(kBg));
    const int projectCalls = server_.ProjectCalls("p1");
    const int listCalls = server_.UserProjectCalls();

    server_.Push(Change("p1", c.type, c.entityType, {"r1", "r2"}));
    if (c.event) {
      auto event = NextEvent();
      ASSERT_TRUE(event);
      EXPECT_EQ(event->ProjectKey, "p1");
      EXPECT_EQ(event->Type, *c.event);
      EXPECT_EQ(static_cast<int>(event->EntityType), c.entityType);
      EXPECT_EQ(event->EntityNames, (std::vector<std::string>{"r1", "r2"}));
    }
    Sync();  // no other event came before the marker

    ASSERT_TRUE(cache_->GetProject(kBg, "p1"));
    ASSERT_TRUE(cache_->GetAllSlimProject(kBg));
    EXPECT_EQ(server_.ProjectCalls("p1"), projectCalls + (c.removesProject ? 1 : 0));
    EXPECT_EQ(server_.UserProjectCalls(), listCalls + (c.emptiesSlimList ? 1 : 0));
  }
  EXPECT_EQ(Warnings(), (std::vector<std::string>{
                            "Unexpected project update type 4 in project key 'p1' update",
                            "Unexpected project entity update type 7 in project key 'p1' update"}));
}

TEST_F(ProjectStreamTest, EveryBreakEmptiesTheCachesThenPutsReset) {
  ExpectReset();
  // The RESET comes before the subscription is opened: wait until the server holds it, so that
  // each count of subscriptions below is taken with one open.
  Sync();
  server_.SetProject("p1", {{Model("p1")}});
  server_.SetUserProjects({});
  for (auto status : {grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"), grpc::Status::OK,
                      grpc::Status(grpc::StatusCode::INTERNAL, "broken")}) {
    SCOPED_TRACE(status.error_message());
    ASSERT_TRUE(cache_->GetProject(kBg, "p1"));
    ASSERT_TRUE(cache_->GetAllSlimProject(kBg));
    const int projectCalls = server_.ProjectCalls("p1");
    const int listCalls = server_.UserProjectCalls();
    const int subscriptions = server_.Subscriptions();
    server_.End(status);
    ExpectReset();
    ASSERT_TRUE(cache_->GetProject(kBg, "p1"));
    ASSERT_TRUE(cache_->GetAllSlimProject(kBg));
    EXPECT_EQ(server_.ProjectCalls("p1"), projectCalls + 1);
    EXPECT_EQ(server_.UserProjectCalls(), listCalls + 1);
    Sync();  // the events of the new subscription arrive
    EXPECT_EQ(server_.Subscriptions(), subscriptions + 1);
  }
}

TEST_F(ProjectStreamTest, TheReaderEndsWithItsCacheWhileBlockedOnAFullQueue) {
  ExpectReset();
  for (int i = 0; i < 11; ++i) server_.Push(Change("p" + std::to_string(i), 2, 1));
  // Ten fill the queue; the reader then waits for room until it is stopped.
  while (events_.Size() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cache_.reset();
  EXPECT_EQ(events_.Size(), 10u);
}

}  // namespace
}  // namespace access_client::projects
