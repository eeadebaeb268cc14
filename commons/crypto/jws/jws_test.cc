#include "commons/crypto/jws/jws.h"

#include <functional>
#include <string>

#include <openssl/err.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commons/crypto/jws/known_answers_test.h"
#include "commons/crypto/primitives.h"

namespace commons::crypto::jws {
namespace {

namespace td = testdata;
using primitives::Base64UrlDecode;
using primitives::Base64UrlEncode;

std::string Unb64(std::string_view text) { return Base64UrlDecode(text, false).value(); }

PublicKey Certificate() { return PublicKeyFromCertificateDer(Unb64(td::kCertificateDer)).value(); }
PublicKey Ec(std::string_view spki) { return PublicKeyFromSpkiDer(Unb64(spki)).value(); }

// The token with one bit of its signature flipped.
std::string FlipSignatureBit(std::string_view token) {
  size_t dot = token.rfind('.');
  std::string signature = Unb64(token.substr(dot + 1));
  signature[signature.size() / 2] ^= 0x01;
  return std::string(token.substr(0, dot + 1)) + Base64UrlEncode(signature, false);
}

std::string Segment(std::string_view json) { return Base64UrlEncode(json, false); }

struct Signed {
  std::string_view name;
  std::string_view token;
  std::function<PublicKey()> key;
};

const Signed kSigned[] = {
    {"RS256", td::kRs256, Certificate},
    {"RS384", td::kRs384, Certificate},
    {"RS512", td::kRs512, Certificate},
    {"PS256", td::kPs256, Certificate},
    {"PS384", td::kPs384, Certificate},
    {"PS512", td::kPs512, Certificate},
    {"ES256", td::kEs256, [] { return Ec(td::kEcP256SpkiDer); }},
    {"ES384", td::kEs384, [] { return Ec(td::kEcP384SpkiDer); }},
    {"ES512", td::kEs512, [] { return Ec(td::kEcP521SpkiDer); }},
};

void ExpectBadSignature(const ParseResult& r, std::string_view name,
                        std::string_view claims = td::kPayload) {
  ASSERT_TRUE(r.error.has_value()) << name;
  ASSERT_TRUE(r.token.has_value()) << name << ": " << r.error->message();
  EXPECT_TRUE(r.error->Is(kBadSignature)) << name << ": " << r.error->message();
  EXPECT_FALSE(r.Valid()) << name;
  EXPECT_EQ(*r.token->claims, nlohmann::json::parse(claims)) << name;
}

TEST(JwsTest, TokensOfAnIndependentSignerVerifyAndOneFlippedBitBreaksThem) {
  for (const auto& c : kSigned) {
    ParseResult r = Parse(c.token, c.key());
    ASSERT_TRUE(r.Valid()) << c.name << ": " << (r.error ? r.error->message() : "");
    EXPECT_EQ(r.token->alg, c.name);
    EXPECT_EQ(r.token->raw, c.token);
    EXPECT_EQ(*r.token->claims, nlohmann::json::parse(td::kPayload)) << c.name;
    EXPECT_EQ((*r.token->header)["typ"], "JWT");
    EXPECT_EQ(r.token->signature, c.token.substr(c.token.rfind('.') + 1));

    ExpectBadSignature(Parse(FlipSignatureBit(c.token), c.key()), c.name);
  }
}

TEST(JwsTest, AlgorithmsThatDoNotFitTheKeyAreBadSignaturesWithClaimsReadable) {
  const std::string shortEs256(td::kEs256.substr(0, td::kEs256.size() - 2));
  const Signed cases[] = {
      {"RS256 under an EC key", td::kRs256, [] { return Ec(td::kEcP256SpkiDer); }},
      {"ES256 under a P-384 key", td::kEs256, [] { return Ec(td::kEcP384SpkiDer); }},
      {"ES384 under an RSA key", td::kEs384, Certificate},
      // An attacker holding the certificate signs with its bytes as an HMAC secret.
      {"HS256 with the certificate's DER", td::kHs256CertificateDer, Certificate},
      {"HS256 with the certificate's PEM", td::kHs256CertificatePem, Certificate},
      {"none", td::kNone, Certificate},
      {"none under an EC key", td::kNone, [] { return Ec(td::kEcP256SpkiDer); }},
      {"ES256 signature one byte short", shortEs256, [] { return Ec(td::kEcP256SpkiDer); }},
  };
  for (const auto& c : cases) ExpectBadSignature(Parse(c.token, c.key()), c.name);
}

TEST(JwsTest, MalformedTokensAreInvalidWithNothingParsed) {
  const std::string payload = Segment(td::kPayload);
  const std::string rs256 = Segment(R"({"alg":"RS256"})");
  const std::string signature = std::string(td::kRs256.substr(td::kRs256.rfind('.') + 1));
  const std::pair<std::string_view, std::string> cases[] = {
      {"two segments", rs256 + "." + payload},
      {"four segments", rs256 + "." + payload + "." + signature + ".x"},
      {"header not base64url", "ey*J." + payload + "." + signature},
      {"payload with padding", rs256 + "." + payload + "=." + signature},
      {"signature not base64url", rs256 + "." + payload + ".a+b"},
      {"header not JSON", Segment("{alg") + "." + payload + "." + signature},
      {"payload an array", rs256 + "." + Segment("[1]") + "." + signature},
      {"payload a string", rs256 + "." + Segment(R"("x")") + "." + signature},
      {"header without alg", Segment(R"({"typ":"JWT"})") + "." + payload + "." + signature},
      {"alg not text", Segment(R"({"alg":256})") + "." + payload + "." + signature},
      {"alg XY1", Segment(R"({"alg":"XY1"})") + "." + payload + "." + signature},
      {"alg in other case", Segment(R"({"alg":"rs256"})") + "." + payload + "." + signature},
  };
  for (const auto& [name, token] : cases) {
    for (const ParseResult& r : {Parse(token, Certificate()), Parse(token, HmacSecret("k"))}) {
      EXPECT_FALSE(r.token.has_value()) << name;
      ASSERT_TRUE(r.error.has_value()) << name;
      EXPECT_TRUE(r.error->Is(kInvalidToken)) << name << ": " << r.error->message();
    }
  }
}

TEST(JwsTest, HmacVerifiesWithItsSecretOnly) {
  const HmacSecret secret(Unb64(td::kSecret));
  const HmacSecret other("another secret");
  for (std::string_view token : {td::kHs256, td::kHs384, td::kHs512}) {
    EXPECT_TRUE(Parse(token, secret).Valid()) << token;
    ExpectBadSignature(Parse(token, other), token);
  }
  // The attacker's tokens are well made: only the key type keeps them out.
  EXPECT_TRUE(Parse(td::kHs256CertificateDer, HmacSecret(Unb64(td::kCertificateDer))).Valid());
  EXPECT_TRUE(
      Parse(td::kHs256CertificatePem, HmacSecret(std::string(td::kCertificatePem))).Valid());
  // With a secret, every algorithm but HMAC is a bad signature.
  ExpectBadSignature(Parse(td::kRs256, secret), "RS256 with a secret");
  ExpectBadSignature(Parse(td::kNone, secret), "none with a secret");
}

// Unused bits in the last character of a segment would give a signed token a second spelling
// that verifies as well; every segment must be spelled canonically.
TEST(JwsTest, OnlyTheCanonicalSpellingOfATokenParses) {
  // Header, payload and signature each end in a character with unused bits (16, 8 and 32 bytes).
  const HmacSecret secret("s3cret");
  const std::string token = SignHs256(R"({"alg":"HS256"} )", R"({"ab":1})", secret);
  ASSERT_TRUE(Parse(token, secret).Valid());
  const size_t header_end = token.find('.'), payload_end = token.rfind('.');
  for (size_t at : {header_end - 1, payload_end - 1, token.size() - 1}) {
    // The next character: the same data bits, one unused bit set.
    std::string other = token;
    char& c = other[at];
    c = c == 'Z'   ? 'a'
        : c == 'z' ? '0'
        : c == '9' ? '-'
        : c == '-' ? '_'
                   : static_cast<char>(c + 1);
    ParseResult r = Parse(other, secret);
    EXPECT_FALSE(r.token.has_value()) << "at " << at;
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.error->Is(kInvalidToken)) << r.error->message();
  }
}

TEST(JwsTest, SignedTokensKeepTheCallersBytes) {
  const std::string header = R"({"typ":"JWT","alg":"HS256"})";
  const std::string claims = R"({"z":1,  "a":"x"})";
  std::string token = SignHs256(header, claims, HmacSecret("s3cret"));
  EXPECT_EQ(token.substr(0, token.rfind('.')), Segment(header) + "." + Segment(claims));

  ParseResult r = Parse(token, HmacSecret("s3cret"));
  ASSERT_TRUE(r.Valid());
  EXPECT_EQ(r.token->claims->value("a", ""), "x");
  ExpectBadSignature(Parse(token, HmacSecret("s3cret ")), "another secret", claims);
}

TEST(JwsTest, KeysFromEveryForm) {
  auto verifies = [](const Result<PublicKey>& key, std::string_view token) {
    return key.has_value() && Parse(token, *key).Valid();
  };
  EXPECT_TRUE(verifies(PublicKeyFromSpkiDer(Unb64(td::kRsaSpkiDer)), td::kPs256));
  EXPECT_TRUE(verifies(PublicKeyFromSpkiPem(td::kRsaSpkiPem), td::kRs512));
  EXPECT_TRUE(verifies(RsaPublicKey(Unb64(td::kRsaModulus), Unb64(td::kRsaExponent)), td::kRs256));

  const struct {
    Curve curve;
    std::string_view der, pem, point, token;
  } curves[] = {
      {Curve::kP256, td::kEcP256SpkiDer, td::kEcP256SpkiPem, td::kEcP256Point, td::kEs256},
      {Curve::kP384, td::kEcP384SpkiDer, td::kEcP384SpkiPem, td::kEcP384Point, td::kEs384},
      {Curve::kP521, td::kEcP521SpkiDer, td::kEcP521SpkiPem, td::kEcP521Point, td::kEs512},
  };
  for (const auto& c : curves) {
    EXPECT_TRUE(verifies(PublicKeyFromSpkiPem(c.pem), c.token)) << c.token;
    EXPECT_TRUE(verifies(EcPublicKey(c.curve, Unb64(c.point)), c.token)) << c.token;
    std::string off_curve = Unb64(c.point);
    off_curve.back() ^= 0x01;
    EXPECT_FALSE(EcPublicKey(c.curve, off_curve).has_value());
  }
  EXPECT_EQ(Certificate().Describe(), "RSA");
  EXPECT_EQ(Ec(td::kEcP521SpkiDer).Describe(), "EC P-521");

  std::string der = Unb64(td::kCertificateDer);
  const Result<PublicKey> refused[] = {
      PublicKeyFromCertificateDer(der.substr(0, der.size() - 1)),
      PublicKeyFromCertificateDer(der + "x"),
      PublicKeyFromCertificateDer(Unb64(td::kRsaSpkiDer)),
      PublicKeyFromSpkiDer(der),
      PublicKeyFromSpkiPem(td::kCertificatePem),
      PublicKeyFromSpkiPem(""),
      RsaPublicKey("", Unb64(td::kRsaExponent)),
      EcPublicKey(Curve::kP384, Unb64(td::kEcP256Point)),
      EcPublicKey(Curve::kP256, ""),
  };
  for (const auto& key : refused) {
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().Is(kinds::kInvalidArgument)) << key.error().message();
  }
  // Failures leave nothing on the thread's OpenSSL error queue for a later TLS call to trip on.
  EXPECT_FALSE(Parse(FlipSignatureBit(td::kEs256), Ec(td::kEcP256SpkiDer)).Valid());
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace commons::crypto::jws
