// The facade's project services over the process's gRPC connection, dialled at the address that a
// scripted access service gives, to a ProjectResource server on 127.0.0.1.
#include <thread>

#include <gtest/gtest.h>

#include "access/client/facade/access_client.h"
#include "access/client/projects/fake_projects_testutil.h"
#include "access/client/testing/scripted_server_testutil.h"
#include "commons/base/context_testutil.h"

namespace access_client::facade {
namespace {

using ::access_client::testing::ScriptedServer;
using projects::testing::FakeProjectResource;

using commons::testutil::kBg;

// Waits (up to 10 s) until the condition holds.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class AccessClientProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAccessClientInstancesForTest();
    rest::ResetHttpClientsForTest();
    access_ = std::make_unique<ScriptedServer>(
        ScriptedServer::Reply(200, R"({"grpc_info":")" + projects_.Address() + R"("})"));
    auto credentials = join::NewCredentialsService(access_->Url(""), access_->Url(""), "admin-t");
    client_ = NewAccessClientImplWithJoin(
        credentials, &traceid_appender::DefaultTraceIdSupplier(),
        join::InitExecutor(credentials, "", nullptr, std::nullopt, nullptr, nullptr));
  }
  void TearDown() override {
    (void)client_->Close();
    client_.reset();
    ResetAccessClientInstancesForTest();
    rest::ResetHttpClientsForTest();
  }

  FakeProjectResource projects_;
  std::unique_ptr<ScriptedServer> access_;
  AccessClientPtr client_;
};

TEST_F(AccessClientProjectsTest, EachProjectServiceHasItsOwnStreamAndCacheUntilClose) {
  projects::testing::wire::ProjectsModel p1;
  p1.mutable_projects()->set_project_key("p1");
  projects_.SetProject("p1", {{p1}});

  auto first = client_->NewProjectService();
  auto second = client_->NewProjectService();
  ASSERT_TRUE(Eventually([&] { return projects_.OpenSubscriptions() == 2; }));

  auto traced = commons::WithValue(kBg, "uber-trace-id", std::string("trace-7"));
  EXPECT_EQ(first->IsProjectExist(traced, "p1"), true);
  EXPECT_EQ(first->IsProjectExist(traced, "p1"), true);
  EXPECT_EQ(second->IsProjectExist(traced, "p1"), true);
  EXPECT_EQ(projects_.ProjectCalls("p1"), 2);  // one load per service
  EXPECT_EQ(projects_.LastTraceIds(), std::vector<std::string>{"trace-7"});

  ASSERT_TRUE(client_->Close());
  EXPECT_TRUE(Eventually([&] { return projects_.OpenSubscriptions() == 0; }));
  first.reset();
  second.reset();
}

}  // namespace
}  // namespace access_client::facade
