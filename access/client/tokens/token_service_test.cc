// The administrator check of the full token service over a scripted ACL: what it reads of a
// verdict and when it asks the ACL.
#include "access/client/tokens/token_service.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base/context_testutil.h"
#include "commons/crypto/jws/jws.h"
#include "commons/crypto/primitives.h"

namespace access_client::tokens {
namespace {

namespace jws = commons::crypto::jws;
using commons::crypto::primitives::Base64UrlEncode;

using commons::testutil::kBg;

class ScriptedAcl final : public AdminAcl {
 public:
  commons::Result<bool> IsAdmin(const commons::Context&, const std::string& userName,
                                bool userPermissionsApply,
                                const std::vector<std::string>& groups) override {
    asked.push_back(userName);
    lastGroups = groups;
    EXPECT_TRUE(userPermissionsApply);
    if (fail)
      return commons::Unexpected(commons::Error(commons::kinds::kNotFound, "user not loadable"));
    return answer;
  }
  bool answer = true;
  bool fail = false;
  std::vector<std::string> asked;
  std::vector<std::string> lastGroups;
};

models::VerifyResult ValidVerdict(std::string_view claims) {
  jws::Token token = jws::Decode(Base64UrlEncode(R"({"alg":"RS256"})", false) + "." +
                                 Base64UrlEncode(claims, false) + ".c2ln")
                         .value();
  return {.Token = models::NewAccessToken(&token).value(), .VerificationError = std::nullopt};
}

class IsAdminTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetTokenServices();
    service_ = NewAccessTokenService(join::NewCredentialsService("http://127.0.0.1:1", "", "t"),
                                     nullptr, nullptr, acl_);
  }
  void TearDown() override { ResetTokenServices(); }

  std::shared_ptr<ScriptedAcl> acl_ = std::make_shared<ScriptedAcl>();
  std::shared_ptr<AccessTokenService> service_;
};

TEST_F(IsAdminTokenTest, MarkersAndSubjects) {
  struct Case {
    const char* claims;
    bool admin;
    const char* askedFor;  // null: the ACL is not asked
    std::vector<std::string> groups;
  };
  const Case cases[] = {
      {R"({"scp":"api:* applied-permissions/admin","sub":"users/bob"})", true, nullptr, {}},
      {R"({"scp":"api:*"})", false, nullptr, {}},
      {R"({})", false, nullptr, {}},
      {R"({"scp":"applied-permissions/user","sub":"users/alice"})", true, "alice", {}},
      {R"({"scp":"applied-permissions/user","sub":"jfrt@01/users/alice"})", true, "alice", {}},
      {R"({"scp":"applied-permissions/user","sub":"users/users/alice"})",
       true,
       "users/users/alice",
       {}},
      {R"({"scp":"applied-permissions/user","sub":"alice"})", true, "alice", {}},
      {R"({"scp":"applied-permissions/user applied-permissions/groups:\"g1,g2\"","sub":"users/carol"})",
       true,
       "carol",
       {"g1", "g2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claims);
    acl_->asked.clear();
    auto admin = service_->IsAdminToken(kBg, ValidVerdict(c.claims));
    ASSERT_TRUE(admin) << admin.error().message();
    EXPECT_EQ(*admin, c.admin);
    if (c.askedFor == nullptr) {
      EXPECT_TRUE(acl_->asked.empty());
    } else {
      EXPECT_EQ(acl_->asked, std::vector<std::string>{c.askedFor});
      EXPECT_EQ(acl_->lastGroups, c.groups);
    }
  }
  acl_->answer = false;
  EXPECT_EQ(service_->IsAdminToken(
                kBg, ValidVerdict(R"({"scp":"applied-permissions/user","sub":"users/d"})")),
            false);
}

TEST_F(IsAdminTokenTest, Errors) {
  // An invalid verdict, even one that somehow carries a token, is refused unread.
  models::VerifyResult invalid = ValidVerdict(R"({"scp":"applied-permissions/admin"})");
  invalid.VerificationError = commons::Error(commons::kinds::kUnauthenticated, "refused");
  auto refused = service_->IsAdminToken(kBg, invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "token is invalid");

  auto scope =
      service_->IsAdminToken(kBg, ValidVerdict(R"({"scp":"applied-permissions/groups:\"g1"})"));
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().message().rfind("couldn't parse scope ", 0), 0u)
      << scope.error().message();

  acl_->fail = true;
  auto acl = service_->IsAdminToken(
      kBg, ValidVerdict(R"({"scp":"applied-permissions/user","sub":"users/e"})"));
  ASSERT_FALSE(acl);
  EXPECT_EQ(acl.error().message(), "user not loadable");

  // Without an ACL (the facade's until the permission cache exists) a user token is an error.
  ResetTokenServices();
  auto bare = NewAccessTokenService(join::NewCredentialsService("http://127.0.0.1:1", "", "t"),
                                    nullptr, nullptr, nullptr);
  EXPECT_FALSE(bare->IsAdminToken(
      kBg, ValidVerdict(R"({"scp":"applied-permissions/user","sub":"users/f"})")));
  EXPECT_EQ(bare->IsAdminToken(kBg, ValidVerdict(R"({"scp":"applied-permissions/admin"})")), true);
}

TEST(TokenServiceInstancesTest, OnePerKindUntilReset) {
  ResetTokenServices();
  auto creds = join::NewCredentialsService("http://127.0.0.1:1", "", "t");
  auto full = NewAccessTokenService(creds, nullptr, nullptr, nullptr);
  EXPECT_EQ(NewAccessTokenService(nullptr, nullptr, nullptr, nullptr), full);
  EXPECT_EQ(CurrentAccessTokenService(), full);
  auto metadata = std::make_shared<TokenVerificationMetadata>(std::nullopt, 5, true);
  auto slim = NewPermissionLessAccessTokenService(creds, metadata, nullptr, nullptr);
  EXPECT_EQ(NewPermissionLessAccessTokenService(creds, nullptr, nullptr, nullptr), slim);
  EXPECT_NE(static_cast<SlimTokenService*>(full.get()), slim.get());
  // The full service keeps a metadata of its own.
  EXPECT_NE(&full->VerificationMetadata(), metadata.get());
  ResetTokenServices();
  EXPECT_EQ(CurrentAccessTokenService(), nullptr);
  EXPECT_NE(NewAccessTokenService(creds, nullptr, nullptr, nullptr), full);
  ResetTokenServices();
}

}  // namespace
}  // namespace access_client::tokens
