#include "p2p/tracker/service/join_service.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/client/utils/time.h"
#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/join/join_key.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/ha/fake_platform_config.h"
#include "p2p/tracker/service/join_testutil.h"
#include "standins/common/jws.h"
#include "standins/common/tokens.h"

namespace p2p::tracker::service {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const commons::Context kJoinCtx = commons::Context::Background();
constexpr char kJoinKey16[] = "00112233445566778899aabbccddeeff";
// 32 bytes: a padding that always adds a block would make a second key.
constexpr char kJoinKey32[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr char kPeer[] = "10.1.2.3:8088";

struct JoinFixture {
  explicit JoinFixture(std::string storedKey = kJoinKey16) {
    if (!storedKey.empty()) store->Put("p2p_join_key", R"({"key":")" + storedKey + "\"}");
    auto config = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
    auto ha = ha::NewHaService(kJoinCtx, bearer, config, nullptr, store, {});
    joins = NewJoinService(kJoinCtx, bearer, config,
                           std::make_shared<join_fakes::JoinTestAccess>(tokens, nullptr), ha);
  }

  std::shared_ptr<p2p::common::authentication::LineSink> sink =
      std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer{sink};
  std::shared_ptr<ha::FakePlatformConfig> store = std::make_shared<ha::FakePlatformConfig>();
  std::shared_ptr<join_fakes::RecordingTokens> tokens =
      std::make_shared<join_fakes::RecordingTokens>();
  JoinServicePtr joins;
};

p2p::common::join::JoinClaims PeerClaims(int64_t expiresAt) {
  const int64_t now = access_client::utils::NowUTCMillis();
  p2p::common::join::JoinClaims claims;
  claims.ExpiresAt = expiresAt;
  claims.Id = "j1";
  claims.IssuedAt = now;
  claims.Issuer = kPeer;
  return claims;
}

std::string Signed(const p2p::common::join::JoinClaims& claims, std::string_view key) {
  auto token = p2p::common::join::CreateTokenWithSignedPayload(claims, key);
  EXPECT_TRUE(token) << token.error().message();
  return token ? *token : "";
}

// A token of the claims under another header and signature, for the algorithms the check must
// refuse or accept.
std::string SignedAs(std::string_view alg, const standins::common::JwsKey& key) {
  const int64_t now = access_client::utils::NowUTCMillis();
  standins::common::Json claims = {{"exp", now + 60000}, {"iat", now}, {"iss", kPeer}};
  auto token =
      standins::common::SignCompact({{"alg", std::string(alg)}, {"typ", "JWT"}}, claims, alg, key);
  EXPECT_TRUE(token) << token.error().message();
  return token ? *token : "";
}

TEST(VerifyJoinRequest, AcceptsTokensOfTheStoredKeyAndRefusesOthers) {
  const int64_t now = access_client::utils::NowUTCMillis();
  auto rsa = standins::common::TokenSigner::Generate("not the join key");
  ASSERT_TRUE(rsa);
  auto padded = p2p::common::join::GetPaddedJoinKey(kJoinCtx, kJoinKey16);
  ASSERT_TRUE(padded);

  struct Case {
    const char* name;
    std::string storedKey;
    std::string token;
    std::string issuer;      // expected, "" for none
    const char* errorStart;  // nullptr: accepted
  } cases[] = {
      {"fresh token", kJoinKey16, Signed(PeerClaims(now + 60000), kJoinKey16), kPeer, nullptr},
      {"64 hex digits", kJoinKey32, Signed(PeerClaims(now + 60000), kJoinKey32), kPeer, nullptr},
      {"HS512 with the key", kJoinKey16, SignedAs("HS512", {.secret = *padded}), kPeer, nullptr},
      {"expired keeps issuer", kJoinKey16, Signed(PeerClaims(now - 1000), kJoinKey16), kPeer,
       "token expires at "},
      {"no exp", kJoinKey16, Signed(PeerClaims(0), kJoinKey16), kPeer, "token expires at 0"},
      {"another key", kJoinKey16, Signed(PeerClaims(now + 60000), kJoinKey32), "", ""},
      {"RS256", kJoinKey16, SignedAs("RS256", {.rsa = (*rsa)->key()}), "", ""},
      {"none", kJoinKey16, SignedAs("none", {}), "", ""},
      {"not a token", kJoinKey16, "a.b", "", ""},
      {"stored key not hex", "zz112233445566778899aabbccddeeff",
       Signed(PeerClaims(now + 60000), kJoinKey16), "", ""},
  };
  for (const auto& c : cases) {
    JoinFixture f(c.storedKey);
    JoinVerdict verdict = f.joins->VerifyJoinRequest(kJoinCtx, c.token);
    EXPECT_EQ(verdict.issuer, c.issuer) << c.name;
    if (c.errorStart == nullptr) {
      EXPECT_TRUE(verdict.status) << c.name << ": " << verdict.status.error().message();
    } else {
      ASSERT_FALSE(verdict.status) << c.name;
      EXPECT_THAT(verdict.status.error().message(), StartsWith(c.errorStart)) << c.name;
    }
  }
}

TEST(VerifyJoinRequest, ExpiredTokenNamesBothTimes) {
  JoinFixture f;
  JoinVerdict verdict = f.joins->VerifyJoinRequest(kJoinCtx, Signed(PeerClaims(1000), kJoinKey16));
  ASSERT_FALSE(verdict.status);
  EXPECT_THAT(verdict.status.error().message(),
              ::testing::MatchesRegex("token expires at 1000 but verification faild at [0-9]+"));
}

TEST(VerifyJoinRequest, AStoreFailureRefusesBeforeTheToken) {
  JoinFixture f;
  f.store->failReads = true;
  JoinVerdict verdict = f.joins->VerifyJoinRequest(
      kJoinCtx, Signed(PeerClaims(access_client::utils::NowUTCMillis() + 60000), kJoinKey16));
  ASSERT_FALSE(verdict.status);
  EXPECT_THAT(verdict.status.error().message(), HasSubstr("store is down"));
  EXPECT_EQ(verdict.issuer, "");
}

TEST(CreatePeerWorkToken, AsksForThePeersSystemToken) {
  JoinFixture f;
  auto token = f.joins->CreatePeerWorkToken(kJoinCtx, kPeer);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "token-1");
  ASSERT_EQ(f.tokens->requests.size(), 1u);
  join_fakes::ExpectPeerTokenRequest(f.tokens->requests[0], std::string("peer/") + kPeer, {"api:*"},
                                     3600, "");
}

TEST(CreatePeerWorkToken, FailsWithTheAccessServicesErrorOrWithoutATokenService) {
  JoinFixture f;
  f.tokens->fail = commons::Errorf("access service unavailable");
  auto token = f.joins->CreatePeerWorkToken(kJoinCtx, kPeer);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "access service unavailable");
  EXPECT_THAT(f.sink->Lines(),
              ::testing::Contains("Couldn't create peer system token access service unavailable"));

  auto lean =
      NewJoinService(kJoinCtx, f.bearer, nullptr,
                     std::make_shared<join_fakes::JoinTestAccess>(nullptr, nullptr), nullptr);
  auto none = lean->CreatePeerWorkToken(kJoinCtx, kPeer);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("no token service"));
}

}  // namespace
}  // namespace p2p::tracker::service
