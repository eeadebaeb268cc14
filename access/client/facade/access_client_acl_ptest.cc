// The access client's ACL and permissions service through the bootstrap's router-mode client,
// against platform-sim as a real process: the invalidation stream rides the process's one
// connection, and concurrent first callers share one ACL and one subscription.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/client/facade/bootstrap.h"
#include "access/client/testing/access_sim_testutil.h"
#include "commons/base/context_testutil.h"
#include "commons/crypto/jws/jws.h"
#include "commons/crypto/primitives.h"

namespace access_client::facade {
namespace {

using commons::testutil::kBg;
constexpr const char* kStream =
    "/com.tarvos.access.v1.permission.PermissionResource/OnPermissionsAffected";

class AccessClientAclTest : public testing::AccessSimTest {
 protected:
  AccessClientPtr Client() {
    testing::LogLines log;
    auto client =
        NewAccessClientBootstrap(RouterPort(), Registration(), sim_->join_key(), log.Logger())
            ->InitClient(kBg, {});
    EXPECT_TRUE(client) << client.error().message();
    return client ? *client : nullptr;
  }
};

TEST_F(AccessClientAclTest, ConcurrentFirstCallersShareOneAclAndOneSubscription) {
  ASSERT_TRUE(sim_->PutGroup("admins", {{"custom_data", {{"depotry_admin", "true"}}}}));
  ASSERT_TRUE(sim_->PutUser("alice", {{"groups", {"admins"}}}));
  auto client = Client();
  ASSERT_NE(client, nullptr);

  std::vector<std::shared_ptr<permissions::AccessPermissionsService>> services(8);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < services.size(); ++i) {
    callers.emplace_back([&, i] { services[i] = client->GetPermissionService(); });
  }
  for (auto& c : callers) c.join();
  for (const auto& s : services) {
    EXPECT_EQ(s, services[0]);
    EXPECT_EQ(s->GetAcl(), client->GetOrCreateAcl());
  }

  // One subscription, on the process's connection: the admin token, the router-mode cycle.
  ASSERT_TRUE(Eventually([] { return sim_->OpenStreams("permissions").value_or(0) == 1; }));
  auto streams = Entries(kStream);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(Metadata(streams[0], "authorization"),
            std::vector<std::string>{"Bearer " + client->GetCredentials()->GetAdminToken()});
  ASSERT_TRUE(streams[0]["deadline_ms"].is_number());
  EXPECT_GT(streams[0]["deadline_ms"].get<int64_t>(), 290'000);

  // The checks load through the access API behind the router with the joined credentials.
  auto admin = client->GetOrCreateAcl()->IsAdmin(kBg, "alice", true, {});
  ASSERT_TRUE(admin) << admin.error().message();
  EXPECT_TRUE(*admin);

  // Close ends the stream; the next getter makes a new service.
  ASSERT_TRUE(client->Close());
  EXPECT_TRUE(Eventually([] { return sim_->OpenStreams("permissions").value_or(1) == 0; }));
  EXPECT_NE(client->GetPermissionService(), services[0]);
}

// A parsed token with these claims, as a verification admits it.
models::VerifyResult Verdict(std::string_view claims) {
  using commons::crypto::primitives::Base64UrlEncode;
  auto token = commons::crypto::jws::Decode(Base64UrlEncode(R"({"alg":"RS256"})", false) + "." +
                                            Base64UrlEncode(claims, false) + ".c2ln")
                   .value();
  return {.Token = models::NewAccessToken(&token).value(), .VerificationError = std::nullopt};
}

TEST_F(AccessClientAclTest, UserScopedTokensAreCheckedThroughTheAcl) {
  ASSERT_TRUE(sim_->PutGroup("admins", {{"custom_data", {{"depotry_admin", "true"}}}}));
  ASSERT_TRUE(sim_->PutUser("alice", nlohmann::json::object()));
  auto client = Client();
  ASSERT_NE(client, nullptr);
  // Concurrent first calls: one token service, one ACL, one subscription.
  std::vector<std::shared_ptr<tokens::AccessTokenService>> tokens(4);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < tokens.size(); ++i) {
    callers.emplace_back([&, i] { tokens[i] = client->GetTokenService(); });
  }
  for (auto& c : callers) c.join();
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  ASSERT_TRUE(Eventually([] { return sim_->OpenStreams("permissions").value_or(0) == 1; }));
  EXPECT_EQ(Entries(kStream).size(), 1u);

  struct Case {
    std::string claims;
    bool admin;
  };
  const Case cases[] = {
      {R"({"scp":"applied-permissions/user applied-permissions/groups:admins","sub":"users/alice"})",
       true},
      {R"({"scp":"applied-permissions/user","sub":"users/alice"})", false},
      {R"({"scp":"applied-permissions/user applied-permissions/groups:admins","sub":"users/nobody"})",
       true},
  };
  for (const auto& c : cases) {
    auto admin = tokens[0]->IsAdminToken(kBg, Verdict(c.claims));
    ASSERT_TRUE(admin) << c.claims << ": " << admin.error().message();
    EXPECT_EQ(*admin, c.admin) << c.claims;
  }
  ASSERT_TRUE(client->Close());
}

}  // namespace
}  // namespace access_client::facade
