// The authentication, SSO, import, user-list, Depotry-group and topology calls against a scripted
// server on 127.0.0.1.
#include "access/client/accounts/auth_services.h"

#include <gtest/gtest.h>

#include "access/client/accounts/account_services.h"
#include "access/client/models/service_version.h"
#include "access/client/testing/scripted_server_testutil.h"
#include "commons/base/context_testutil.h"

namespace access_client::accounts {
namespace {

using ::access_client::testing::ScriptedServer;

using commons::testutil::kBg;

class AuthServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { rest::ResetHttpClientsForTest(); }
  void TearDown() override { rest::ResetHttpClientsForTest(); }

  // Both URLs point at the server.
  void Start(int status, std::string body) {
    server_ = std::make_unique<ScriptedServer>(ScriptedServer::Reply(status, std::move(body)));
    credentials_ = join::NewCredentialsService(server_->Url(""), server_->Url(""), "admin-t");
  }

  std::unique_ptr<ScriptedServer> server_;
  join::AuthProviderCredentialsPtr credentials_;
};

TEST_F(AuthServicesTest, AuthenticationReadsErrorFirstThenTheUser) {
  struct Case {
    std::string reply;
    std::string error;  // empty: the user "u1"
  };
  const Case cases[] = {
      {R"({"username":"u1","groups":[{"group_name":"g"}]})", ""},
      {R"({"error":"bad credentials","username":"u1"})", "bad credentials"},
      {R"({})", "Unexpected model"},
      {"", "Unexpected model"},  // an empty body reads as "{}"
      {R"({"error":"","email":"x@y"})", "Unexpected model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Start(200, c.reply);
    auto auth = NewAccessAuthService(credentials_);
    for (auto user : {auth->AccessAuthenticate(kBg, "u1", "p w", "svc@1"),
                      auth->AccessTokenAuthenticate(kBg, "tok", "svc@1")}) {
      if (c.error.empty()) {
        ASSERT_TRUE(user) << user.error().message();
        EXPECT_EQ(user->UserName, "u1");
      } else {
        ASSERT_FALSE(user);
        EXPECT_EQ(user.error().message(), c.error);
      }
    }
    auto seen = server_->Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/system/gateway/openid/auth/svc@1");
    EXPECT_EQ(seen[0].body, R"({"password":"p w","username":"u1"})");
    EXPECT_EQ(seen[1].body, R"({"token":"tok"})");
    EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer admin-t");
    EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  }
}

TEST_F(AuthServicesTest, SsoInfoQueryEscapesTheBase64OfTheServiceUrl) {
  Start(200, R"({"enabled":true,"login_url":"https://login","token_url":"https://t"})");
  // Its standard base64 is "aHR0cHM6Ly94LmlvL35+fn4/fg==": "+", "/" and "=" must arrive escaped.
  auto info = NewAccessSsoService(credentials_)->AccessSsoInfo(kBg, "svc@1", "https://x.io/~~~~?~");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->Enabled);
  EXPECT_EQ(info->LoginUrl, "https://login");
  EXPECT_EQ(info->TokenUrl, "https://t");
  auto seen = server_->Requests().at(0);
  EXPECT_EQ(
      seen.target,
      "/api/system/gateway/openid/info/svc@1?service_url=aHR0cHM6Ly94LmlvL35%2Bfn4%2Ffg%3D%3D");
  EXPECT_EQ(seen.headers.Get("Authorization"), "Bearer admin-t");
}

TEST_F(AuthServicesTest, ExchangeTokenSendsTheAdminTokenOnlyToItsOwnServices) {
  Start(200, R"({"id_token":"i","access_token":"a","token_type":"bearer","expires_in":60})");
  // A stranger on another port of the same host, and one on another host.
  ScriptedServer stranger(ScriptedServer::Reply(200, "{}"));
  auto sso = NewAccessSsoService(credentials_);
  for (const std::string& url :
       {stranger.Url("/token"),
        std::string("http://localhost:") + std::to_string(server_->port()) + "/token",
        std::string("not a url")}) {
    SCOPED_TRACE(url);
    auto refused = sso->ExchangeToken(kBg, "c", "https://svc", url);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(commons::kinds::kPermissionDenied));
  }
  EXPECT_TRUE(stranger.Requests().empty());
  EXPECT_TRUE(server_->Requests().empty());

  auto exchanged = sso->ExchangeToken(kBg, "c 1&x", "https://x.io/~~~~?~", server_->Url("/token"));
  ASSERT_TRUE(exchanged) << exchanged.error().message();
  EXPECT_EQ(exchanged->AccessToken, "a");
  EXPECT_EQ(exchanged->ExpiresIn, 60);
  auto seen = server_->Requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/token");
  EXPECT_EQ(seen.body,
            "code=c+1%26x&grant_type=authorization_code&redirect_url=aHR0cHM6Ly94LmlvL35%2Bfn4%"
            "2Ffg%3D%3D");
  EXPECT_EQ(seen.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.headers.Get("Authorization"), "Bearer admin-t");
}

TEST_F(AuthServicesTest, GetUserInfoSendsTheUsersOwnToken) {
  Start(200, R"({"username":"u1"})");
  ScriptedServer idp(ScriptedServer::Reply(200, R"({"username":"idp-user"})"));
  auto user = NewAccessSsoService(credentials_)->GetUserInfo(kBg, "user-t", idp.Url("/userinfo"));
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->UserName, "idp-user");
  EXPECT_EQ(idp.Requests().at(0).headers.Get("Authorization"), "Bearer user-t");
}

TEST_F(AuthServicesTest, ImportUsersWritesItsCamelCaseKeys) {
  Start(200, "{}");
  models::UserRequestImportUsers user;
  user.UserName = "u1";
  user.AllowedIps = "10.0.0.0/8";
  user.Created = 5;
  user.PasswordLastModified = 7;
  user.CustomData["k"] = models::CustomDataValue{"v", true};
  user.Groups = {"g"};
  models::AccessImportUsers users{"1", {user}};
  auto imported = NewAccessImportService(credentials_)->ImportUsers(kBg, users);
  ASSERT_TRUE(imported) << imported.error().message();
  auto seen = server_->Requests().at(0);
  EXPECT_EQ(seen.target, "/api/v1/import/entities");
  EXPECT_EQ(
      seen.body,
      R"({"users":[{"allowed_ips":"10.0.0.0/8","created":5,"customData":{"k":{"sensitive":true,"value":"v"}},"groups":["g"],"passwordLastModified":7,"username":"u1"}],"version":"1"})");
  EXPECT_EQ(seen.headers.Get("User-Agent"), models::AgentText());

  Start(200, "[]");
  EXPECT_FALSE(NewAccessImportService(credentials_)->ImportUsers(kBg, users));
}

TEST_F(AuthServicesTest, UserAndDepotryGroupLists) {
  Start(200, R"({"users":[{"username":"u1","groups":["g1","g2"]}]})");
  auto users = NewAccessUserService(credentials_)->GetAllUsers(kBg);
  ASSERT_TRUE(users) << users.error().message();
  ASSERT_EQ(users->Users.size(), 1u);
  EXPECT_EQ(users->Users[0].Groups, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(server_->Requests().at(0).target, "/api/v1/users");

  Start(200, R"([{"name":"readers","uri":"http://d/readers"}])");
  auto groups = NewAccessGroupClient(credentials_)->GetAllDepoGroups(kBg, "alice", "s3cret");
  ASSERT_TRUE(groups) << groups.error().message();
  EXPECT_EQ(*groups, (std::vector<models::AllDepoGroupsModel>{{"readers", "http://d/readers"}}));
  auto seen = server_->Requests().at(0);
  EXPECT_EQ(seen.target, "/api/security/groups");
  EXPECT_EQ(seen.headers.Get("Authorization"), "Basic YWxpY2U6czNjcmV0");
}

TEST_F(AuthServicesTest, TopologyStatusesAndUnknownFields) {
  Start(200, R"({"services":[{"serviceId":"jfrt@1","nodeId":"n1","newField":{"x":1}}],"other":2})");
  traceid_appender::TraceIdSupplier supplier{[](const commons::Context&) { return "trace-1"; },
                                             "uber-trace-id"};
  auto topology = NewTopologyService(credentials_, &supplier)->GetTopology(kBg);
  ASSERT_TRUE(topology) << topology.error().message();
  ASSERT_EQ(topology->Services.size(), 1u);
  EXPECT_EQ(topology->Services[0].service_id(), "jfrt@1");
  EXPECT_EQ(topology->Services[0].node_id(), "n1");
  auto seen = server_->Requests().at(0);
  EXPECT_EQ(seen.target, "/api/v1/topology");
  EXPECT_EQ(seen.headers.Get("uber-trace-id"), "trace-1");
  EXPECT_EQ(seen.headers.Get("Authorization"), "Bearer admin-t");

  Start(204, "");
  auto noContent = NewTopologyService(credentials_, nullptr)->GetTopology(kBg);
  ASSERT_FALSE(noContent);
  EXPECT_EQ(noContent.error().message(), "bad response status: 204 No Content");

  Start(404, R"({"errors":[]})");
  auto missing = NewTopologyService(credentials_, nullptr)->GetTopology(kBg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(rest::StatusCodeOf(missing.error()), 404);

  Start(200, "not json");
  auto garbled = NewTopologyService(credentials_, nullptr)->GetTopology(kBg);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message().rfind("failed to unmarshal response json: ", 0), 0u);
}

TEST_F(AuthServicesTest, TopologyEndsWithTheCallersContext) {
  server_ = std::make_unique<ScriptedServer>(
      [](const ::access_client::testing::SeenRequest&, platform::http::Request& r,
         platform::http::ResponseWriter&) { (void)r.Ctx().SleepFor(std::chrono::seconds(60)); });
  credentials_ = join::NewCredentialsService(server_->Url(""), server_->Url(""), "admin-t");
  auto [ctx, cancel] = commons::WithTimeout(kBg, std::chrono::milliseconds(200));
  auto topology = NewTopologyService(credentials_, nullptr)->GetTopology(ctx);
  cancel();
  ASSERT_FALSE(topology);
  EXPECT_EQ(topology.error().code(), commons::Code::kDeadlineExceeded)
      << topology.error().message();
}

}  // namespace
}  // namespace access_client::accounts
