// The process-wide REST services after the access service refuses the admin token: against
// platform-sim as a real process, a refused call rejoins once and goes through with the new token.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/client/facade/bootstrap.h"
#include "access/client/testing/access_sim_testutil.h"
#include "commons/base/context_testutil.h"
#include "commons/crypto/primitives.h"
#include "standins/testing/depotry_sim.h"

namespace access_client::facade {
namespace {

using standins::testing::JournalHeader;
using ::testing::ElementsAre;

using commons::testutil::kBg;

class RefusedAdminTokenTest : public testing::AccessSimTest {
 protected:
  void TearDown() override {
    if (client_) (void)client_->Close();
    AccessSimTest::TearDown();
  }

  // The bearer of each request to `target`, with the status it was answered.
  static std::vector<std::pair<std::string, int>> Sent(const std::string& target) {
    std::vector<std::pair<std::string, int>> sent;
    for (const auto& e : Entries("POST", target)) {
      sent.emplace_back(JournalHeader(e, "Authorization").value_or(""), e.value("status", 0));
    }
    return sent;
  }

  // A router-mode client joined through the bootstrap.
  void Join() {
    auto client = NewAccessClientBootstrap(RouterPort(), Registration(), sim_->join_key(), nullptr)
                      ->InitClient(kBg, {});
    ASSERT_TRUE(client) << client.error().message();
    client_ = *client;
  }

  AccessClientPtr client_;
};

TEST_F(RefusedAdminTokenTest, ServicesMadeBeforeARefusalRejoinAndWorkWithTheNewToken) {
  ASSERT_NO_FATAL_FAILURE(Join());
  // The process-wide services exist before the refusal, made over the first token.
  auto permissions = client_->GetPermissionService();
  auto certificates = client_->GetCertificateService();
  auto tokens = client_->GetTokenService();
  const std::string first = "Bearer " + client_->GetCredentials()->GetAdminToken();
  auto minted = sim_->MintToken({{"preset", "admin"}});
  ASSERT_TRUE(minted) << minted.error().message();

  ASSERT_TRUE(sim_->InvalidateAdminTokens());

  auto loaded = permissions->GetPermissionsByUserNameOrGroupNames(kBg, {"alice"}, {});
  ASSERT_TRUE(loaded) << loaded.error().message();
  const std::string second = "Bearer " + client_->GetCredentials()->GetAdminToken();
  EXPECT_NE(second, first);
  EXPECT_EQ(Entries("POST", kJoinTarget).size(), 2u);
  EXPECT_THAT(Sent("/access/api/v1/permissions/principal"),
              ElementsAre(std::pair{first, 401}, std::pair{second, 200}));

  auto pair = certificates->GenerateTlsKeyPair(kBg);
  ASSERT_TRUE(pair) << pair.error().message();
  auto signedCert = certificates->CreateSignedCertificate(
      kBg, {commons::crypto::primitives::Base64StdEncode(pair->PublicKey), "127.0.0.1"});
  ASSERT_TRUE(signedCert) << signedCert.error().message();
  EXPECT_FALSE(signedCert->SignedCertificate.empty());

  auto revoked = tokens->RevokeToken(kBg, (*minted)["token"].get<std::string>());
  ASSERT_TRUE(revoked) << revoked.error().message();
  EXPECT_EQ(revoked->Code, "OK");

  // One rejoin served them all: the later calls went out with the new token at once.
  EXPECT_EQ(Entries("POST", kJoinTarget).size(), 2u);
  EXPECT_THAT(Sent("/access/api/v1/registry/certificate/sign"),
              ElementsAre(std::pair{second, 200}));
  EXPECT_THAT(Sent("/access/api/v1/oauth/token/revoke"), ElementsAre(std::pair{second, 200}));
}

// A rejoin started elsewhere (the gRPC path): the service's next call carries the new token.
TEST_F(RefusedAdminTokenTest, AServiceMadeBeforeARejoinSendsTheNewTokenAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Join());
  auto permissions = client_->GetPermissionService();
  ASSERT_TRUE(sim_->InvalidateAdminTokens());
  ASSERT_TRUE(client_->GetJoinExecutor()->RejoinAndUpdateCredentials(kBg));
  auto loaded = permissions->GetPermissionsByUserNameOrGroupNames(kBg, {"alice"}, {});
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(Entries("POST", kJoinTarget).size(), 2u);
  EXPECT_THAT(Sent("/access/api/v1/permissions/principal"),
              ElementsAre(std::pair{"Bearer " + client_->GetCredentials()->GetAdminToken(), 200}));
}

}  // namespace
}  // namespace access_client::facade
