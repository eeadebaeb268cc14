#include "p2p/tracker/service/certificate_service.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commons/crypto/primitives.h"
#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/join/root_certificate.h"
#include "p2p/tracker/service/join_testutil.h"
#include "standins/common/tokens.h"

namespace p2p::tracker::service {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

const commons::Context kCertCtx = commons::Context::Background();
constexpr char kCertJoinKey[] = "000102030405060708090a0b0c0d0e0f";
constexpr int64_t kCertNow = 1'700'000'000'000;

struct CertificateFixture {
  CertificateFixture() {
    certs = NewCertificateService(
        kCertCtx, bearer, std::make_shared<join_fakes::JoinTestAccess>(tokens, certificates),
        [] { return kCertNow; });
  }
  std::shared_ptr<p2p::common::authentication::LineSink> sink =
      std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer{sink};
  std::shared_ptr<join_fakes::RecordingTokens> tokens =
      std::make_shared<join_fakes::RecordingTokens>();
  std::shared_ptr<join_fakes::ScriptedCertificates> certificates =
      std::make_shared<join_fakes::ScriptedCertificates>();
  CertificateServicePtr certs;
};

nlohmann::json ClaimsOf(const std::string& token) {
  const size_t first = token.find('.');
  const size_t second = token.find('.', first + 1);
  auto bytes = commons::crypto::primitives::Base64UrlDecode(
      token.substr(first + 1, second - first - 1), false);
  EXPECT_TRUE(bytes);
  return bytes ? nlohmann::json::parse(*bytes, nullptr, false) : nlohmann::json();
}

TEST(GenerateCertificate, TradesTheSignedCertificateForAShortToken) {
  CertificateFixture f;
  auto token = f.certs->GenerateCertificate(kCertCtx, "UEtJWA==", "peer1.local");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "token-1");
  ASSERT_EQ(f.certificates->signRequests.size(), 1u);
  EXPECT_EQ(f.certificates->signRequests[0].PublicKey, "UEtJWA==");
  EXPECT_EQ(f.certificates->signRequests[0].SubjectIpOrDns, "peer1.local");
  ASSERT_EQ(f.tokens->requests.size(), 1u);
  join_fakes::ExpectPeerTokenRequest(f.tokens->requests[0], "peer/peer1.local", {""}, 30,
                                     "signed(UEtJWA==)");
}

TEST(GenerateCertificate, FailuresGiveTheErrorAndNoToken) {
  {
    CertificateFixture f;
    f.certificates->signFailure = commons::Errorf("bad key");
    auto token = f.certs->GenerateCertificate(kCertCtx, "x", "peer1.local");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), "bad key");
    EXPECT_TRUE(f.tokens->requests.empty());
    EXPECT_THAT(f.sink->Lines(), Contains("Couldn't create certificate bad key"));
  }
  {
    CertificateFixture f;
    f.tokens->fail = commons::Errorf("token refused");
    auto token = f.certs->GenerateCertificate(kCertCtx, "x", "peer1.local");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), "token refused");
    EXPECT_THAT(f.sink->Lines(), Contains("Couldn't sign certificate token refused"));
  }
  // The lean tracker's wrapper offers neither service.
  CertificateFixture f;
  auto lean = NewCertificateService(kCertCtx, f.bearer,
                                    std::make_shared<join_fakes::JoinTestAccess>(nullptr, nullptr));
  EXPECT_FALSE(lean->GenerateCertificate(kCertCtx, "x", "peer1.local"));
  EXPECT_FALSE(lean->GetRootCertificate(kCertCtx, kCertJoinKey));
  EXPECT_FALSE(lean->GetTokensRootCertificate(kCertCtx, kCertJoinKey));
  auto tokensOnly = NewCertificateService(
      kCertCtx, f.bearer, std::make_shared<join_fakes::JoinTestAccess>(nullptr, f.certificates));
  EXPECT_FALSE(tokensOnly->GenerateCertificate(kCertCtx, "x", "peer1.local"));
  EXPECT_TRUE(f.certificates->signRequests.empty());
}

TEST(RootCertificates, AnswerTokensCarryTheServedTextsSignedWithTheJoinKey) {
  auto ca = standins::common::TestCa::Generate("root CA");
  auto tokenKey = standins::common::TokenSigner::Generate("token key");
  ASSERT_TRUE(ca && tokenKey);
  CertificateFixture f;
  f.certificates->rootCa = (*ca)->CertificateBase64();
  f.certificates->tokenCa = (*tokenKey)->CertificateBase64();

  struct Case {
    const char* name;
    commons::Result<std::string> (CertificateService::*call)(const commons::Context&,
                                                             std::string_view);
    std::string served;
  } cases[] = {
      {"CA", &CertificateService::GetRootCertificate, (*ca)->CertificateBase64()},
      {"token certificate", &CertificateService::GetTokensRootCertificate,
       (*tokenKey)->CertificateBase64()},
  };
  for (const auto& c : cases) {
    auto answer = ((*f.certs).*c.call)(kCertCtx, kCertJoinKey);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
    auto der = p2p::common::join::OpenAnswerToken(kCertCtx, *answer, kCertJoinKey);
    ASSERT_TRUE(der) << c.name << ": " << der.error().error.message();
    EXPECT_EQ(commons::crypto::primitives::Base64StdEncode(*der), c.served) << c.name;
    const nlohmann::json claims = ClaimsOf(*answer);
    EXPECT_EQ(claims.value("public_key", ""), c.served) << c.name;
    EXPECT_EQ(claims.value("iat", 0LL), kCertNow) << c.name;
    EXPECT_EQ(claims.value("exp", 0LL), kCertNow + p2p::common::join::kAnswerTokenLifetime.count())
        << c.name;
    EXPECT_FALSE(claims.contains("subject_ip_or_dns")) << c.name;
    // Another join key does not open it.
    EXPECT_FALSE(
        p2p::common::join::OpenAnswerToken(kCertCtx, *answer, "ffeeddccbbaa99887766554433221100"))
        << c.name;
  }
}

TEST(RootCertificates, FailuresOfTheSourceOrItsTextAreTheResult) {
  CertificateFixture f;
  f.certificates->rootCa = commons::Unexpected(commons::Errorf("ca endpoint down"));
  auto root = f.certs->GetRootCertificate(kCertCtx, kCertJoinKey);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "ca endpoint down");
  EXPECT_THAT(f.sink->Lines(), Contains("Couldn't find root ca ca endpoint down"));

  f.certificates->tokenCa = std::string("not base64!");
  auto tokens = f.certs->GetTokensRootCertificate(kCertCtx, kCertJoinKey);
  ASSERT_FALSE(tokens);
  EXPECT_THAT(f.sink->Lines(), Contains(HasSubstr("Couldn't create response token ")));

  f.certificates->tokenCa = std::string("AAEC");
  auto badKey = f.certs->GetTokensRootCertificate(kCertCtx, "");
  EXPECT_FALSE(badKey);
}

}  // namespace
}  // namespace p2p::tracker::service
