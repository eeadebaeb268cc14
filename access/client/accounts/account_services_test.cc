// The user and group services and their loaders against a scripted server on 127.0.0.1.
#include "access/client/accounts/account_services.h"

#include <gtest/gtest.h>

#include "access/client/models/service_version.h"
#include "access/client/permissions/cache_loaders.h"
#include "access/client/testing/scripted_server_testutil.h"
#include "commons/base/context_testutil.h"

namespace access_client::accounts {
namespace {

using ::access_client::testing::ScriptedServer;

using commons::testutil::kBg;

class AccountServicesTest : public ::testing::Test, public permissions::AccountServiceSource {
 protected:
  void SetUp() override { rest::ResetHttpClientsForTest(); }
  void TearDown() override { rest::ResetHttpClientsForTest(); }

  void Start(int status, std::string body) {
    server_ = std::make_unique<ScriptedServer>(ScriptedServer::Reply(status, std::move(body)));
    credentials_ = join::NewCredentialsService("http://127.0.0.1:1", server_->Url(""), "admin-t");
  }

  std::shared_ptr<AccessUserService> GetUserService() override {
    return NewAccessUserService(credentials_);
  }
  std::shared_ptr<AccessGroupService> GetGroupService() override {
    return NewAccessGroupClient(credentials_);
  }
  std::shared_ptr<permissions::AccessPermissionsService> GetPermissionService() override {
    return nullptr;
  }

  // The fixture as the loaders' client; it outlives them.
  std::shared_ptr<permissions::AccountServiceSource> Self() { return self_; }
  std::shared_ptr<permissions::AccountServiceSource> self_{
      this, [](permissions::AccountServiceSource*) {}};
  std::unique_ptr<ScriptedServer> server_;
  join::AuthProviderCredentialsPtr credentials_;
};

TEST_F(AccountServicesTest, GetUserEscapesTheNameAndReadsGroupsAndCustomData) {
  Start(200, R"({"username":"a b/c","custom_data":{"depotry_admin":"true"},"unknown":1,
                 "groups":[{"group_name":"g1","auto_join":true,"custom_data":{"k":"v"}}]})");
  auto user = GetUserService()->GetUser(kBg, "a b/c");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->UserName, "a b/c");
  EXPECT_EQ(user->CustomData.at("depotry_admin"), "true");
  ASSERT_EQ(user->Groups.size(), 1u);
  EXPECT_EQ(user->Groups[0].GroupName, "g1");
  EXPECT_TRUE(user->Groups[0].AutoJoin);
  EXPECT_EQ(user->Groups[0].CustomData.at("k"), "v");

  auto seen = server_->Requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/api/v1/users/a%20b%2Fc?expand=groups");
  EXPECT_EQ(seen.headers.Get("Authorization"), "Bearer admin-t");
  EXPECT_EQ(seen.headers.Get("User-Agent"), models::AgentText());
}

TEST_F(AccountServicesTest, GetGroupsByNamesPostsTheNames) {
  Start(200, R"({"groups":[{"group_name":"g1"}]})");
  auto groups = GetGroupService()->GetGroupsByNames(kBg, {"g1", "g2"});
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_TRUE(groups->Groups);
  EXPECT_EQ(groups->Groups->size(), 1u);
  auto seen = server_->Requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/v1/groups/names");
  EXPECT_EQ(seen.body, R"({"group_names":["g1","g2"]})");
  EXPECT_EQ(seen.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen.headers.Get("Authorization"), "Bearer admin-t");
  EXPECT_EQ(seen.headers.Get("User-Agent"), models::AgentText());
}

TEST_F(AccountServicesTest, LoadersTellAbsenceFromFailure) {
  struct Case {
    int status;
    std::string body;
    bool answered;
    bool user;
  };
  const Case users[] = {
      {200, R"({"username":"alice"})", true, true},
      {404, R"({"errors":[{"code":"NOT_FOUND"}]})", true, false},
      {404, "", true, false},
      {500, R"({"errors":[]})", false, false},
      {200, "not json", false, false},
  };
  for (const auto& c : users) {
    Start(c.status, c.body);
    auto loaded = permissions::LoadUserFrom(Self())(kBg, "alice");
    EXPECT_EQ(loaded.answered, c.answered) << c.status << " " << c.body;
    EXPECT_EQ(loaded.user.has_value(), c.user) << c.status << " " << c.body;
  }

  struct GroupCase {
    int status;
    std::string body;
    std::optional<size_t> groups;
  };
  const GroupCase groups[] = {
      {200, R"({"groups":[{"group_name":"g1"}]})", 1},
      {200, R"({"groups":[]})", 0},
      {200, R"({})", std::nullopt},
      {503, "", std::nullopt},
  };
  for (const auto& c : groups) {
    Start(c.status, c.body);
    auto loaded = permissions::LoadGroupsFrom(Self())(kBg, {"g1"});
    ASSERT_EQ(loaded.has_value(), c.groups.has_value()) << c.status << " " << c.body;
    if (loaded) {
      EXPECT_EQ(loaded->size(), *c.groups);
    }
  }
}

}  // namespace
}  // namespace access_client::accounts
