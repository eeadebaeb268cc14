// Verification over the fixed tokens of the JWS tests (made by the openssl command) and over
// unsigned tokens of chosen claims, with a scripted access service in place of the RPCs.
#include "access/client/tokens/token_verification.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base/context_testutil.h"
#include "commons/crypto/jws/known_answers_test.h"
#include "commons/crypto/primitives.h"

namespace access_client::tokens {
namespace {

namespace jws = commons::crypto::jws;
namespace td = commons::crypto::jws::testdata;
using commons::crypto::primitives::Base64UrlDecode;
using commons::crypto::primitives::Base64UrlEncode;

using commons::testutil::kBg;
const models::ServiceId kService{"tvmove", "x"};
// "exp" of the fixed tokens, and their lifetime.
constexpr int64_t kFixedExp = 4102444800;
constexpr int64_t kFixedIat = 1700000000;
constexpr int64_t kNow = 1800000000;
constexpr const char* kOffline = "token verification with server is not supported in this flow";

std::string Unb64(std::string_view text) { return Base64UrlDecode(text, false).value(); }

PublicKey RsaKey() { return jws::PublicKeyFromCertificateDer(Unb64(td::kCertificateDer)).value(); }
PublicKey EcKey() { return jws::PublicKeyFromSpkiDer(Unb64(td::kEcP256SpkiDer)).value(); }

// A token of the claims whose signature no key verifies.
std::string Unsigned(std::string_view claims) {
  return Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})", false) + "." +
         Base64UrlEncode(claims, false) + ".c2lnbmF0dXJl";
}

models::JwtAccessToken Claims(std::string_view claims) {
  jws::Token token = jws::Decode(Unsigned(claims)).value();
  return models::NewAccessToken(&token).value();
}

// The access service as the verification sees it: scripted answers, calls counted.
class ScriptedChecks final : public TokenServerChecks {
 public:
  commons::Status VerifyTokenWithServer(const commons::Context&, const std::string&,
                                        const models::ServiceId& serviceId) override {
    verifyCalls.push_back(serviceId.GetFormatName());
    if (accept) return {};
    return commons::Unexpected(commons::Error(commons::kinds::kUnknown, "refused by the server"));
  }
  commons::Result<bool> TokenExists(const commons::Context&, const std::string& id) override {
    existsCalls.push_back(id);
    if (existsFails) {
      return commons::Unexpected(commons::Error(commons::kinds::kUnavailable, "exists broke"));
    }
    return exists;
  }

  bool accept = false;
  bool exists = true;
  bool existsFails = false;
  std::vector<std::string> verifyCalls;
  std::vector<std::string> existsCalls;
};

struct Outcome {
  VerificationErrorTypes type = VerificationErrorTypes::None;  // None: valid
  bool byServer = false;  // refused as AccessServerTokenVerificationError
  std::string message;
};

Outcome Judge(const models::VerifyResult& r) {
  if (r.IsValid()) {
    EXPECT_TRUE(r.Token.has_value());
    return {};
  }
  EXPECT_FALSE(r.Token.has_value());
  if (const auto* local = FindVerificationError(*r.VerificationError)) {
    EXPECT_EQ(r.VerificationError->message(), local->Error());
    return {local->ErrType, false, local->Message};
  }
  const auto* server = FindAccessServerError(*r.VerificationError);
  EXPECT_NE(server, nullptr) << r.VerificationError->message();
  if (server == nullptr) return {};
  EXPECT_EQ(r.VerificationError->message(), server->Error());
  return {server->AccessClientError, true, server->Message};
}

TEST(TokenVerificationTest, VerdictTexts) {
  EXPECT_EQ((VerificationError{"m", VerificationErrorTypes::Revoked}).Error(),
            "verification error - type [Revoked] message [m]");
  EXPECT_EQ(
      (AccessServerTokenVerificationError{"m", VerificationErrorTypes::InvalidAudience}).Error(),
      "Access Server Error - previous err type [InvalidAudience] server error [m]");
  const std::vector<std::string> names = {
      "None", "InvalidToken", "Expired", "InvalidSignature", "InvalidAudience", "Revoked"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(String(static_cast<VerificationErrorTypes>(i)), names[i]);
  EXPECT_EQ(String(static_cast<VerificationErrorTypes>(9)), "9");
  // The record stays reachable through a wrap.
  const commons::Error wrapped(commons::kinds::kUnknown, "outer",
                               ToError(VerificationError{"m", VerificationErrorTypes::Expired}));
  ASSERT_NE(FindVerificationError(wrapped), nullptr);
  EXPECT_EQ(FindVerificationError(wrapped)->ErrType, VerificationErrorTypes::Expired);
  EXPECT_EQ(FindAccessServerError(wrapped), nullptr);
}

// The fixed tokens: RSA and EC signatures check, then offline every token that lives longer than
// the peer's threshold is refused as revocable; with a negative threshold they are valid.
TEST(TokenVerificationTest, OfflineFixedTokens) {
  struct Case {
    const char* name;
    std::string_view token;
    PublicKey key;
    Outcome peer;  // threshold 21600
  };
  const Outcome revoked{VerificationErrorTypes::Revoked, false, kOffline};
  const Outcome badSignature{VerificationErrorTypes::InvalidSignature, true, kOffline};
  const Case cases[] = {
      {"RS256", td::kRs256, RsaKey(), revoked},
      {"RS512", td::kRs512, RsaKey(), revoked},
      {"PS256", td::kPs256, RsaKey(), revoked},
      {"ES256", td::kEs256, EcKey(), revoked},
      {"ES256 under the RSA key", td::kEs256, RsaKey(), badSignature},
      {"RS256 under the EC key", td::kRs256, EcKey(), badSignature},
      // The certificate's DER bytes as HMAC secret: whoever holds the certificate could forge it.
      {"HS256 keyed with the certificate", td::kHs256CertificateDer, RsaKey(), badSignature},
      {"HS256", td::kHs256, RsaKey(), badSignature},
      {"none", td::kNone, RsaKey(), badSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome peer = Judge(VerifyTokenWithKeyAt(kBg, std::string(c.token), c.key, kService, 21600,
                                              OfflineTokenServerChecks(), kNow));
    EXPECT_EQ(peer.type, c.peer.type);
    EXPECT_EQ(peer.byServer, c.peer.byServer);
    EXPECT_EQ(peer.message, c.peer.message);
    const bool signatureGood = !c.peer.byServer;
    Outcome lenient =
        Judge(VerifyTokenWithKeyWithoutServer(std::string(c.token), c.key, kService, -1));
    EXPECT_EQ(lenient.type, signatureGood ? VerificationErrorTypes::None : c.peer.type);
  }
  // A valid verdict hands back the token itself.
  auto valid = VerifyTokenWithKeyWithoutServer(std::string(td::kPs256), RsaKey(), kService, -1);
  ASSERT_TRUE(valid.Token);
  EXPECT_EQ(valid.Token->GetSubject(), "users/alice");
}

TEST(TokenVerificationTest, MalformedTokensAreInvalidTokens) {
  for (const std::string& token :
       std::vector<std::string>{"", "a.b", "not.a.token", "e30.e30.", Unsigned("[1]")}) {
    SCOPED_TRACE(token);
    ScriptedChecks server;
    Outcome o = Judge(VerifyTokenWithKeyAt(kBg, token, RsaKey(), kService, 0, server, kNow));
    EXPECT_EQ(o.type, VerificationErrorTypes::InvalidToken);
    EXPECT_FALSE(o.message.empty());
    EXPECT_TRUE(server.verifyCalls.empty());
  }
}

TEST(TokenVerificationTest, ExpiryIsJudgedFirstAndAtTheSecond) {
  struct Case {
    int64_t now;
    bool expired;
  };
  for (const Case& c :
       {Case{kFixedExp, true}, Case{kFixedExp + 1, true}, Case{kFixedExp - 1, false}}) {
    SCOPED_TRACE(c.now);
    // A good signature, and one the access service would accept: neither saves an expired token.
    for (std::string_view token : {td::kRs256, td::kHs256}) {
      ScriptedChecks server;
      server.accept = true;
      Outcome o = Judge(
          VerifyTokenWithKeyAt(kBg, std::string(token), RsaKey(), kService, -1, server, c.now));
      if (c.expired) {
        EXPECT_EQ(o.type, VerificationErrorTypes::Expired);
        EXPECT_EQ(o.message, "token expired, token expiry [4102444800] curTime [" +
                                 std::to_string(c.now) + "]");
        EXPECT_TRUE(server.verifyCalls.empty());
      } else {
        EXPECT_EQ(o.type, VerificationErrorTypes::None);
      }
    }
  }
}

// A token before its "nbf", or whose "exp" is no positive time, is refused like an expired one:
// first, and even where the access service would accept it.
TEST(TokenVerificationTest, NotBeforeAndANonPositiveExpiryAreJudgedFirst) {
  struct Case {
    std::string claims;
    VerificationErrorTypes type;
    std::string message;
  };
  const std::string now = std::to_string(kNow);
  const Case cases[] = {
      {R"({"nbf":1800000001})", VerificationErrorTypes::InvalidToken, "Token is not valid yet"},
      {R"({"nbf":"1"})", VerificationErrorTypes::InvalidToken, "Token is not valid yet"},
      {R"({"exp":-1})", VerificationErrorTypes::Expired,
       "token expired, token expiry [-1] curTime [" + now + "]"},
      {R"({"exp":0})", VerificationErrorTypes::Expired,
       "token expired, token expiry [0] curTime [" + now + "]"},
      {R"({"exp":-1,"nbf":1800000001})", VerificationErrorTypes::Expired,
       "token expired, token expiry [-1] curTime [" + now + "]"},
      {R"({"nbf":1800000000,"exp":1800000001})", VerificationErrorTypes::None, ""},
      {R"({})", VerificationErrorTypes::None, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claims);
    ScriptedChecks server;
    server.accept = true;
    Outcome o =
        Judge(VerifyTokenWithKeyAt(kBg, Unsigned(c.claims), RsaKey(), kService, -1, server, kNow));
    EXPECT_EQ(o.type, c.type);
    EXPECT_EQ(o.message, c.message);
    if (c.type != VerificationErrorTypes::None) {
      EXPECT_FALSE(o.byServer);
      EXPECT_TRUE(server.verifyCalls.empty());
    }
  }
}

TEST(TokenVerificationTest, TheServerDecidesBadSignaturesAndForeignAudiences) {
  // Revocable (no "jti", a lifetime over the threshold 0) and meant for tvmove@*.
  struct Case {
    const char* name;
    std::string token;
    models::ServiceId service;
    VerificationErrorTypes refusedAs;
  };
  const Case cases[] = {
      {"bad signature", std::string(td::kHs256), kService,
       VerificationErrorTypes::InvalidSignature},
      {"bad signature, foreign audience",
       std::string(td::kHs256),
       {"tvdep", "x"},
       VerificationErrorTypes::InvalidSignature},
      {"foreign audience",
       std::string(td::kRs256),
       {"tvdep", "x"},
       VerificationErrorTypes::InvalidAudience},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChecks server;
    Outcome refused =
        Judge(VerifyTokenWithKeyAt(kBg, c.token, RsaKey(), c.service, 0, server, kNow));
    EXPECT_EQ(refused.type, c.refusedAs);
    EXPECT_TRUE(refused.byServer);
    EXPECT_EQ(refused.message, "refused by the server");
    EXPECT_EQ(server.verifyCalls, std::vector<std::string>{c.service.GetFormatName()});

    // Accepted: valid without a revocation check.
    server.accept = true;
    EXPECT_EQ(Judge(VerifyTokenWithKeyAt(kBg, c.token, RsaKey(), c.service, 0, server, kNow)).type,
              VerificationErrorTypes::None);
    EXPECT_TRUE(server.existsCalls.empty());
  }
}

TEST(TokenVerificationTest, RevocationCheck) {
  // The fixed tokens carry no "jti": revoked without a call.
  ScriptedChecks server;
  Outcome o = Judge(
      VerifyTokenWithKeyAt(kBg, std::string(td::kRs256), RsaKey(), kService, 0, server, kNow));
  EXPECT_EQ(o.type, VerificationErrorTypes::Revoked);
  EXPECT_EQ(o.message, "token revoked");
  EXPECT_TRUE(server.existsCalls.empty());
  // Not revocable: no check at all.
  EXPECT_EQ(Judge(VerifyTokenWithKeyAt(kBg, std::string(td::kRs256), RsaKey(), kService,
                                       kFixedExp - kFixedIat + 1, server, kNow))
                .type,
            VerificationErrorTypes::None);
  EXPECT_TRUE(server.existsCalls.empty());
}

TEST(TokenVerificationTest, Revocability) {
  struct Case {
    int64_t exp, iat;
    std::string ext;
    int64_t threshold;
    bool revocable;
  };
  const Case cases[] = {
      {200, 100, "", 100, true},   // lifetime equal to the threshold
      {199, 100, "", 100, false},  // one second shorter
      {0, 100, "", -1, true},      // never expires
      {0, 0, "", 100000, true},
      {200, 100, "", 0, true},    // threshold 0: every token
      {200, 100, "", -1, false},  // negative: by lifetime never
      {200, 100, R"({"revocable":true})", -1, true},
      {200, 100, R"({"revocable":false})", -1, false},
      {200, 100, R"({"revocable":"true"})", -1, false},
      {200, 100, "-----BEGIN CERTIFICATE-----", -1, false},
      {200, 100, "[true]", -1, false},
      {INT64_MAX, INT64_MIN, "", INT64_MAX, true},  // a lifetime beyond the integers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext + " " + std::to_string(c.exp) + " " + std::to_string(c.threshold));
    EXPECT_EQ(IsTokenRevocable(c.exp, c.iat, c.ext, c.threshold), c.revocable);
  }
}

TEST(TokenVerificationTest, Audience) {
  struct Case {
    const char* aud;  // the claim's JSON
    bool forX;        // tvmove@x
    bool forEmpty;    // tvmove@ (an empty instance id)
  };
  const Case cases[] = {
      {R"("*")", true, true},
      {R"([" * "])", true, true},
      {R"(["*@*"])", true, true},
      {R"(["tvmove@*"])", true, true},
      {R"(["tvmove@x"])", true, false},
      {R"(["tvmove@"])", false, true},
      {R"(["tvmove@other"])", false, false},
      {R"(["a@b@c"])", false, false},
      {R"(["tvmove@x@x"])", false, false},
      {R"(["TVMOVE@x"])", false, false},
      {R"([" tvmove@x "])", true, false},  // trimmed at both ends only
      {R"(["tvmove @x"])", false, false},
      {R"(["tvdep@*", "tvmove@x"])", true, false},
      {R"([])", false, false},
      {R"(7)", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aud);
    const auto token = Claims(std::string(R"({"aud":)") + c.aud + "}");
    EXPECT_EQ(VerifyTokenAudience(token, {"tvmove", "x"}), c.forX);
    EXPECT_EQ(VerifyTokenAudience(token, {"tvmove", ""}), c.forEmpty);
  }
}

TEST(TokenVerificationTest, MetadataPublishesAndClearsTheWholeKey) {
  TokenVerificationMetadata empty;
  EXPECT_EQ(empty.AccessPublicKey(), nullptr);
  EXPECT_EQ(empty.RevocableExpiryThreshold(), 0);
  EXPECT_FALSE(empty.ShouldBypassServer());

  TokenVerificationMetadata offline(RsaKey(), 21600, true);
  ASSERT_NE(offline.AccessPublicKey(), nullptr);
  EXPECT_EQ(offline.AccessPublicKey()->Describe(), "RSA");
  EXPECT_EQ(offline.RevocableExpiryThreshold(), 21600);
  EXPECT_TRUE(offline.ShouldBypassServer());

  // Readers racing a rejoin's clear and a new fetch see no key or a whole one.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      if (auto key = offline.AccessPublicKey()) {
        EXPECT_EQ(
            Judge(VerifyTokenWithKeyWithoutServer(std::string(td::kRs256), *key, kService, -1))
                .type,
            VerificationErrorTypes::None);
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    offline.ClearAccessPublicKey();
    offline.SetAccessPublicKey(RsaKey());
  }
  stop.store(true);
  reader.join();
}

TEST(TokenVerificationTest, CertificateText) {
  const std::string der = Unb64(td::kCertificateDer);
  const std::string padded = commons::crypto::primitives::Base64UrlEncode(der, true);
  std::string standard = padded;
  for (char& ch : standard) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  auto key = PublicKeyFromCertificateText(standard);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(
      Judge(VerifyTokenWithKeyWithoutServer(std::string(td::kRs256), *key, kService, -1)).type,
      VerificationErrorTypes::None);
  EXPECT_FALSE(PublicKeyFromCertificateText("not base64!"));
  EXPECT_FALSE(
      PublicKeyFromCertificateText(commons::crypto::primitives::Base64UrlEncode("x", true)));
}

}  // namespace
}  // namespace access_client::tokens
