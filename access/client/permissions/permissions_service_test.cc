// The permissions service and its loader against a scripted server on 127.0.0.1: what goes on
// the wire and how replies are read.
#include "access/client/permissions/permissions_service.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/client/models/access_errors.h"
#include "access/client/models/service_version.h"
#include "access/client/permissions/cache_loaders.h"
#include "access/client/testing/scripted_server_testutil.h"
#include "commons/base/context_testutil.h"

namespace access_client::permissions {
namespace {

using ::access_client::testing::ScriptedServer;
using ::access_client::testing::SeenRequest;

using commons::testutil::kBg;

// Answers "<METHOD> <target>" as scripted; anything else 200 with a permission record.
ScriptedServer::Handler Script(std::map<std::string, std::pair<int, std::string>> replies) {
  return [replies = std::move(replies)](const SeenRequest& seen, platform::http::Request&,
                                        platform::http::ResponseWriter& w) {
    auto it = replies.find(seen.method + " " + seen.target);
    if (it == replies.end()) {
      w.SetStatus(200);
      (void)w.Write(R"({"name":"p1","resource_type":"REPO","custom_data":"{}"})");
      return;
    }
    w.SetStatus(it->second.first);
    (void)w.Write(it->second.second);
  };
}

class PermissionsServiceTest : public ::testing::Test,
                               public AclHolder,
                               public AccountServiceSource {
 protected:
  void SetUp() override { rest::ResetHttpClientsForTest(); }
  void TearDown() override {
    ResetAccessPermissionsService();
    rest::ResetHttpClientsForTest();
  }

  AclPtr GetOrCreateAcl() override { return nullptr; }
  std::shared_ptr<accounts::AccessUserService> GetUserService() override { return nullptr; }
  std::shared_ptr<accounts::AccessGroupService> GetGroupService() override { return nullptr; }
  std::shared_ptr<AccessPermissionsService> GetPermissionService() override { return service_; }

  void Start(std::map<std::string, std::pair<int, std::string>> replies = {}) {
    server_ = std::make_unique<ScriptedServer>(Script(std::move(replies)));
    service_ = NewAccessPermissionsService(
        kBg, join::NewCredentialsService("http://127.0.0.1:1", server_->Url(""), "admin-t"), *this);
  }

  SeenRequest Last() const {
    auto seen = server_->Requests();
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? SeenRequest{} : seen.back();
  }

  // The fixture as the loaders' client; it outlives them.
  std::shared_ptr<AccountServiceSource> Self() { return self_; }
  std::shared_ptr<AccountServiceSource> self_{this, [](AccountServiceSource*) {}};
  std::unique_ptr<ScriptedServer> server_;
  std::shared_ptr<AccessPermissionsService> service_;
};

TEST_F(PermissionsServiceTest, RequestsOnTheWire) {
  Start();
  models::PermissionsRequest request;
  request.Name = "p/1";
  request.Actions = models::Actions{{{"bob", {"r"}}}, {}};

  struct Case {
    std::string name;
    std::function<commons::Status()> call;
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"create",
       [&] { return commons::Status(service_->CreatePermission(kBg, request).map([](auto&&) {})); },
       "POST", "/api/v1/permissions",
       R"({"actions":{"users":{"bob":["r"]}},"custom_data":"","name":"p/1"})"},
      {"get",
       [&] {
         return commons::Status(service_->GetPermissionByName(kBg, "a/b c").map([](auto&&) {}));
       },
       "GET", "/api/v1/permissions/a%2Fb%20c", ""},
      {"by service",
       [&] {
         return commons::Status(
             service_->GetAllPermissionByServiceId(kBg, "tvmove@a b&c").map([](auto&&) {}));
       },
       "GET", "/api/v1/permissions?service_id=tvmove%40a+b%26c", ""},
      {"principal, one user",
       [&] {
         return commons::Status(
             service_->GetPermissionsByUserNameOrGroupNames(kBg, {"alice"}, {}).map([](auto&&) {}));
       },
       "POST", "/api/v1/permissions/principal", R"({"user_names":["alice"]})"},
      {"principal, no names",
       [&] {
         return commons::Status(
             service_->GetPermissionsByUserNameOrGroupNames(kBg, {}, {}).map([](auto&&) {}));
       },
       "POST", "/api/v1/permissions/principal", "{}"},
      {"delete", [&] { return service_->DeletePermissionByName(kBg, "x/y"); }, "DELETE",
       "/api/v1/permissions/x%2Fy", ""},
      {"replace",
       [&] {
         return commons::Status(
             service_->ReplacePermission("p/1", request, kBg).map([](auto&&) {}));
       },
       "PUT", "/api/v1/permissions/p%2F1",
       R"({"actions":{"users":{"bob":["r"]}},"custom_data":"","name":"p/1"})"},
      {"update",
       [&] {
         return commons::Status(service_->UpdatePermission("p/1", request, kBg).map([](auto&&) {}));
       },
       "PUT", "/api/v1/permissions/p%2F1",
       R"({"actions":{"users":{"bob":["r"]}},"custom_data":"","name":"p/1"})"},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    SeenRequest seen = Last();
    EXPECT_EQ(seen.method, c.method) << c.name;
    EXPECT_EQ(seen.target, c.target) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
    EXPECT_EQ(seen.headers.Get("Authorization"), "Bearer admin-t") << c.name;
    EXPECT_EQ(seen.headers.Get("User-Agent"), models::AgentText()) << c.name;
  }
}

TEST_F(PermissionsServiceTest, RepliesAndErrors) {
  Start({{"GET /api/v1/permissions/list", {200, "[1,2]"}},
         {"GET /api/v1/permissions/gone", {404, R"({"errors":[{"code":"NOT_FOUND"}]})"}},
         {"GET /api/v1/permissions/empty", {200, ""}}});
  auto listed = service_->GetPermissionByName(kBg, "list");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "received model doesn't match expected");

  auto gone = service_->GetPermissionByName(kBg, "gone");
  ASSERT_FALSE(gone);
  ASSERT_NE(models::FindAccessErrors(gone.error()), nullptr);
  EXPECT_EQ(models::FindAccessErrors(gone.error())->StatusCode, 404);

  // An empty body counts as an empty record.
  auto empty = service_->GetPermissionByName(kBg, "empty");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, models::PermissionsResponse{});

  auto found = service_->GetPermissionByName(kBg, "any");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name, "p1");
  EXPECT_EQ(found->CustomData, "{}");
  EXPECT_FALSE(found->Actions);

  // One instance per process, whatever later calls pass.
  EXPECT_EQ(NewAccessPermissionsService(kBg, nullptr, *this), service_);
}

TEST_F(PermissionsServiceTest, LoaderTellsAnAbsentListFromAnEmptyOne) {
  struct Case {
    int status;
    std::string body;
    std::optional<size_t> loaded;
  };
  const Case cases[] = {
      {200, R"({"permissions":[{"name":"a","resource_type":"REPO"}]})", 1},
      {200, R"({"permissions":[]})", 0},
      {200, R"({})", std::nullopt},
      {200, "", std::nullopt},
      {500, R"({"errors":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    ResetAccessPermissionsService();
    Start({{"POST /api/v1/permissions/principal", {c.status, c.body}}});
    auto loaded = LoadPermissionsFrom(Self())(kBg, {"alice"}, {"g"});
    ASSERT_EQ(loaded.has_value(), c.loaded.has_value()) << c.body;
    if (loaded) {
      EXPECT_EQ(loaded->size(), *c.loaded);
    }
  }
}

}  // namespace
}  // namespace access_client::permissions
