// The facade's token and certificate getters against platform-sim: the router-mode client of the
// bootstrap verifies over its own connection, a rejoin makes the next verification fetch the token
// certificate again, Close makes new instances, and the offline client asks nothing at all.
#include <string>

#include <gtest/gtest.h>

#include "access/client/facade/bootstrap.h"
#include "access/client/testing/access_sim_testutil.h"
#include "commons/base/context_testutil.h"
#include "standins/common/pki.h"

namespace access_client::facade {
namespace {

using nlohmann::json;

using commons::testutil::kBg;
const models::ServiceId kClientService{"tvmove", "a1"};
constexpr const char* kVerifyCall =
    "/com.tarvos.access.v1.authentication.AuthenticationResource/VerifyToken";
constexpr const char* kCertFetchCall = "GET /access/api/v1/cert/root";

class AccessClientTokensTest : public testing::AccessSimTest {
 protected:
  void SetUp() override {
    AccessSimTest::SetUp();
    ASSERT_TRUE(sim_->Configure({{"token_minimum_revocable_expiry", 21600}}));
  }

  AccessClientPtr RouterClient() {
    auto client =
        NewAccessClientBootstrap(RouterPort(), Registration(), sim_->join_key(), log_.Logger())
            ->InitClient(kBg, {});
    EXPECT_TRUE(client) << client.error().message();
    return client ? *client : nullptr;
  }

  static std::string Mint(const json& request) {
    auto minted = sim_->MintToken(request);
    EXPECT_TRUE(minted) << minted.error().message();
    return minted ? (*minted)["token"].get<std::string>() : std::string();
  }

  static uint64_t CertFetches() {
    auto n = sim_->Count("rest", kCertFetchCall);
    return n ? *n : 0;
  }

  static tokens::VerificationErrorTypes Type(const models::VerifyResult& r) {
    if (r.IsValid()) return tokens::VerificationErrorTypes::None;
    if (const auto* local = tokens::FindVerificationError(*r.VerificationError))
      return local->ErrType;
    if (const auto* server = tokens::FindAccessServerError(*r.VerificationError)) {
      return server->AccessClientError;
    }
    return static_cast<tokens::VerificationErrorTypes>(-1);
  }

  testing::LogLines log_;
};

TEST_F(AccessClientTokensTest, RouterModeVerifiesOverItsConnectionAndARejoinRefetchesTheKey) {
  auto client = RouterClient();
  ASSERT_NE(client, nullptr);
  // A rejoin before any verification creates no token service (it would carry the bootstrap
  // client's credentials, without admin token, for the rest of the process).
  ASSERT_TRUE(client->GetJoinExecutor()->RejoinAndUpdateCredentials(kBg));
  EXPECT_EQ(tokens::CurrentAccessTokenService(), nullptr);
  auto tokens = client->GetTokenService();
  EXPECT_EQ(client->GetTokenService(), tokens);

  const std::string valid = Mint({{"preset", "admin"}});
  for (int i = 0; i < 2; ++i) {
    auto verdict = tokens->VerifyToken(kBg, valid, kClientService);
    ASSERT_TRUE(verdict) << verdict.error().message();
    EXPECT_TRUE(verdict->IsValid());
  }
  EXPECT_EQ(CertFetches(), 1u);
  EXPECT_EQ(GrpcCount(kVerifyCall), 0u);

  // A bad signature goes to the access service over the router with the joined admin token: the
  // sim judges it (a refusal with its reason), it does not refuse the caller.
  auto hs = tokens->VerifyToken(kBg, Mint({{"preset", "admin"}, {"key", "hmac"}, {"secret", "s"}}),
                                kClientService);
  ASSERT_TRUE(hs);
  EXPECT_EQ(Type(*hs), tokens::VerificationErrorTypes::InvalidSignature);
  EXPECT_NE(hs->VerificationError->message().find("reason [algorithm"), std::string::npos)
      << hs->VerificationError->message();
  auto verifies = Entries(kVerifyCall);
  ASSERT_EQ(verifies.size(), 1u);
  EXPECT_EQ(Metadata(verifies[0], "authorization"),
            std::vector<std::string>{"Bearer " + client->GetCredentials()->GetAdminToken()});

  // A rejoin clears the key through the executor's reset callback.
  ASSERT_TRUE(client->GetJoinExecutor()->RejoinAndUpdateCredentials(kBg));
  ASSERT_TRUE(tokens->VerifyToken(kBg, valid, kClientService)->IsValid());
  ASSERT_TRUE(tokens->VerifyToken(kBg, valid, kClientService)->IsValid());
  EXPECT_EQ(CertFetches(), 2u);

  // The permission-less service of a router-mode client has an empty metadata of its own.
  ASSERT_NE(client->GetTokenVerificationMetadata(), nullptr);
  EXPECT_EQ(client->GetTokenVerificationMetadata()->AccessPublicKey(), nullptr);
  EXPECT_FALSE(client->GetTokenVerificationMetadata()->ShouldBypassServer());
  auto slim = client->GetPermissionLessTokenService();
  EXPECT_EQ(client->GetPermissionLessTokenService(), slim);
  ASSERT_TRUE(slim->VerifyToken(kBg, valid, kClientService)->IsValid());
  EXPECT_EQ(CertFetches(), 3u);

  // Tokens are created with the joined admin token.
  auto created = tokens->CreateToken(kBg, {.GrantType = "client_credentials",
                                           .Scope = models::TokenValues{{"api:*"}},
                                           .Audience = models::TokenValues{{"tvmove@*"}}});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(tokens->VerifyToken(kBg, created->TokenValue, kClientService)->IsValid());

  // The certificate service signs with the joined admin token.
  auto certs = client->GetCertificateService();
  EXPECT_EQ(client->GetCertificateService(), certs);
  auto pair = certs->GenerateTlsKeyPair(kBg);
  ASSERT_TRUE(pair);
  auto signedCert = certs->CreateSignedCertificate(
      kBg, {standins::common::Base64StdEncode(pair->PublicKey), "127.0.0.1"});
  EXPECT_TRUE(signedCert) << signedCert.error().message();

  // Close forgets every instance; the getters make new ones.
  ASSERT_TRUE(client->Close());
  EXPECT_NE(client->GetTokenService(), tokens);
  EXPECT_NE(client->GetPermissionLessTokenService(), slim);
  EXPECT_NE(client->GetCertificateService(), certs);
}

TEST_F(AccessClientTokensTest, TheOfflineClientAsksNothing) {
  auto key = tokens::GetCertificateServiceInstance(
                 join::NewCredentialsService("http://127.0.0.1:1", AccessUrl(), ""))
                 ->FindTokenCA(kBg);
  ASSERT_TRUE(key) << key.error().message();
  tokens::ResetCertificateService();
  auto publicKey = tokens::PublicKeyFromCertificateText(*key);
  ASSERT_TRUE(publicKey);
  const std::string valid = Mint({{"preset", "admin"}});
  const std::string sixHours = Mint({{"preset", "admin"}, {"expires_in", 21600}});
  ASSERT_TRUE(sim_->Reset());

  auto offline = NewOfflineAccessClient(
      std::make_shared<tokens::TokenVerificationMetadata>(*publicKey, 21600, true));
  EXPECT_EQ(offline->GetRouterService(), nullptr);
  EXPECT_TRUE(offline->GetCredentials()->GetAdminToken().empty());
  auto slim = offline->GetPermissionLessTokenService();
  auto verdict = slim->VerifyToken(kBg, valid, {"tvmove", ""});
  ASSERT_TRUE(verdict) << verdict.error().message();
  EXPECT_TRUE(verdict->IsValid());
  auto revocable = slim->VerifyToken(kBg, sixHours, {"tvmove", ""});
  ASSERT_TRUE(revocable);
  EXPECT_EQ(Type(*revocable), tokens::VerificationErrorTypes::Revoked);

  auto created = slim->CreateToken(
      kBg, {.GrantType = "client_credentials", .Scope = models::TokenValues{{"api:*"}}});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "failed to create token, service admin token does not exist");
  // The producer never dials.
  auto connection = offline->GetGrpcClientProducer()->GetOrCreateGrpcClient(kBg);
  ASSERT_FALSE(connection);
  EXPECT_NE(connection.error().message().find("offline access client"), std::string::npos)
      << connection.error().message();
  EXPECT_TRUE(offline->GetCertificateService()->GenerateTlsKeyPair(kBg));

  auto counters = sim_->Counters();
  ASSERT_TRUE(counters);
  for (const char* section : {"rest", "grpc"}) {
    for (const auto& [name, n] : (*counters)[section].items()) EXPECT_EQ(n, 0) << name;
  }
  ASSERT_TRUE(offline->Close());
}

}  // namespace
}  // namespace access_client::facade
