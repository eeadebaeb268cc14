#include "p2p/common/join/join_key.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "commons/crypto/jws/jws.h"
#include "commons/crypto/primitives.h"

namespace p2p::common::join {
namespace {

namespace primitives = commons::crypto::primitives;
const commons::Context kBg = commons::Context::Background();

std::string Segment(const std::string& token, int n) {
  size_t start = 0;
  for (int i = 0; i < n; ++i) start = token.find('.', start) + 1;
  size_t end = token.find('.', start);
  auto decoded = primitives::Base64UrlDecode(token.substr(start, end - start), false);
  return decoded ? *decoded : "<bad base64>";
}

TEST(JoinKeyTest, Pkcs7AlwaysPadsToTheNextBlock) {
  struct Case {
    size_t in;
    size_t out;
    char pad;
  };
  for (const Case& c : {Case{16, 32, 16}, Case{31, 32, 1}, Case{32, 64, 32}, Case{0, 32, 32}}) {
    SCOPED_TRACE(c.in);
    std::string padded = Pkcs7(std::string(c.in, 'k'));
    ASSERT_EQ(padded.size(), c.out);
    EXPECT_EQ(padded.substr(0, c.in), std::string(c.in, 'k'));
    EXPECT_EQ(padded.substr(c.in), std::string(c.out - c.in, c.pad));
  }
}

TEST(JoinKeyTest, GeneratedKeysAreFreshLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string key = GenerateJoinKey();
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(JoinKeyTest, TokenFormatAndRoundTrip) {
  const std::string key = GenerateJoinKey();
  CertificateClaims claims{.ExpiresAt = 1700000000123,
                           .IssuedAt = 1700000000000,
                           .Certificate = "TUlJQg==",
                           .SubjectIpOrDns = "10.0.0.5"};
  auto token = CreateTokenWithSignedPayload(claims, key);
  ASSERT_TRUE(token) << token.error().message();
  auto kid = access_client::join::GetKeyId(key);
  ASSERT_TRUE(kid);
  EXPECT_EQ(Segment(*token, 0), R"({"alg":"HS256","kid":")" + *kid + R"(","typ":"JWT"})");
  EXPECT_EQ(Segment(*token, 1),
            R"({"exp":1700000000123,"iat":1700000000000,"public_key":"TUlJQg==",)"
            R"("subject_ip_or_dns":"10.0.0.5"})");
  EXPECT_EQ(token->find('='), std::string::npos);

  // The generated key's checking key is also its Pkcs7 form: the wire format is unchanged.
  auto padded = GetPaddedJoinKey(kBg, key);
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, Pkcs7(*primitives::HexDecode(key)));
  auto back = ExtractClaimsFromToken(*token, *padded);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, claims);  // exp lies in the past: certificate tokens have no time check

  auto other = GetPaddedJoinKey(kBg, GenerateJoinKey());
  ASSERT_TRUE(other);
  EXPECT_FALSE(ExtractClaimsFromToken(*token, *other));

  // The key id is that of the bytes, whatever the case of the digits.
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto upper_token = CreateTokenWithSignedPayload(claims, upper);
  ASSERT_TRUE(upper_token);
  EXPECT_EQ(Segment(*upper_token, 0), Segment(*token, 0));
  EXPECT_TRUE(ExtractClaimsFromToken(*upper_token, *padded));
}

TEST(JoinKeyTest, EmptyClaimsSignToAnEmptyObject) {
  auto token = CreateTokenWithSignedPayload(CertificateClaims{}, GenerateJoinKey());
  ASSERT_TRUE(token);
  EXPECT_EQ(Segment(*token, 1), "{}");
}

TEST(JoinKeyTest, KeysOfEveryLengthSignAndCheckAlikeAndEmptyOnesAreRefused) {
  for (std::string key : {std::string(64, 'a'), std::string(2, '7'), std::string(96, 'F')}) {
    SCOPED_TRACE(key);
    auto token = CreateTokenWithSignedPayload(CertificateClaims{.Certificate = "c"}, key);
    ASSERT_TRUE(token) << token.error().message();
    auto padded = GetPaddedJoinKey(kBg, key);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->size() % 32, 0u);
    EXPECT_TRUE(ExtractClaimsFromToken(*token, *padded));
  }
  EXPECT_FALSE(CreateTokenWithSignedPayload(CertificateClaims{}, ""));
  EXPECT_FALSE(GetPaddedJoinKey(kBg, ""));
  // Not even with the key an empty join key would have padded to.
  auto forged = commons::crypto::jws::SignHs256(R"({"alg":"HS256","typ":"JWT"})", "{}",
                                                commons::crypto::jws::HmacSecret(Pkcs7("")));
  EXPECT_FALSE(ExtractClaimsFromToken(forged, ""));
  EXPECT_FALSE(GetPaddedJoinKey(kBg, "abc"));   // odd length
  EXPECT_FALSE(GetPaddedJoinKey(kBg, "zz"));    // not hexadecimal
  EXPECT_FALSE(CreateTokenWithSignedPayload(CertificateClaims{}, "0g"));
}

TEST(JoinKeyTest, JoinTokensCarryJoinClaimsAndExpireByTheMillisecond) {
  const std::string key = GenerateJoinKey();
  JoinClaims claims = access_client::join::NewJoinClaims("tvmove@n1", "n1", 1000);
  auto token = CreateTokenWithSignedPayload(claims, key);
  ASSERT_TRUE(token);
  auto padded = GetPaddedJoinKey(kBg, key);
  ASSERT_TRUE(padded);
  auto back = ExtractJoinClaimsFromToken(*token, *padded);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ToJson(), claims.ToJson());

  const int64_t exp = claims.ExpiresAt;
  auto at_exp = VerifyNotOutOfDate(claims, [&] { return exp; });
  ASSERT_FALSE(at_exp);
  EXPECT_EQ(at_exp.error().message(), "token expires at " + std::to_string(exp) +
                                          " but verification faild at " + std::to_string(exp));
  EXPECT_TRUE(VerifyNotOutOfDate(claims, [&] { return exp - 1; }));
  EXPECT_FALSE(VerifyNotOutOfDate(JoinClaims{}));
  claims.ExpiresAt = INT64_MAX;
  EXPECT_TRUE(VerifyNotOutOfDate(claims));
}

TEST(JoinKeyTest, ClaimsOfTheWrongTypeAreAnError) {
  const std::string key = GenerateJoinKey();
  auto padded = GetPaddedJoinKey(kBg, key);
  ASSERT_TRUE(padded);
  for (const char* payload : {R"({"exp":"soon"})", R"({"public_key":5})", R"({"iat":1.5})"}) {
    SCOPED_TRACE(payload);
    auto token = SignClaimsJson(payload, key);
    ASSERT_TRUE(token);
    EXPECT_FALSE(ExtractClaimsFromToken(*token, *padded));
  }
  auto token = SignClaimsJson(R"({"exp":1e3,"extra":[1]})", key);
  ASSERT_TRUE(token);
  auto claims = ExtractClaimsFromToken(*token, *padded);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->ExpiresAt, 1000);
}

}  // namespace
}  // namespace p2p::common::join
