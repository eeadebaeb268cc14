#include "access/client/models/access_token.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/client/models/token_values.h"
#include "commons/crypto/jws/jws.h"
#include "commons/crypto/primitives.h"

namespace access_client::models {
namespace {

namespace jws = commons::crypto::jws;
using commons::crypto::primitives::Base64UrlEncode;

// An unsigned token over the claims: the readers do not care about the signature.
jws::Token Decoded(std::string_view claims) {
  return jws::Decode(Base64UrlEncode(R"({"alg":"none"})", false) + "." +
                     Base64UrlEncode(claims, false) + ".")
      .value();
}

JwtAccessToken Access(std::string_view claims) {
  jws::Token token = Decoded(claims);
  return NewAccessToken(&token).value();
}

TEST(AccessTokenTest, NewAccessTokenSharesTheParsedToken) {
  jws::Token token = Decoded(R"({"jti":"t1"})");
  auto access = NewAccessToken(&token);
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(access->ClaimsSet(), token.claims);  // the same object, not a copy
  EXPECT_EQ(access->JwsHeader(), token.header);
  EXPECT_EQ(access->TokenValue(), token.raw);
  EXPECT_EQ(access->SignedJwt(), "");

  EXPECT_EQ(NewAccessToken(nullptr).error().message(),
            "cant create JwtAccessToken for empty token");
  token.claims = nullptr;
  EXPECT_EQ(NewAccessToken(&token).error().message(),
            "the received token claims are not of type Access Claims");
}

TEST(AccessTokenTest, ClaimReadersFollowTheJsonTypes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string_view claims;
    std::vector<std::string> aud;
    int64_t exp;
    std::string sub;
  } cases[] = {
      {R"({})", {}, 0, ""},
      {R"({"aud":"tvmove@a","exp":100.9,"sub":"users/bob"})", {"tvmove@a"}, 100, "users/bob"},
      {R"({"aud":["a@1",7,"b@2",null],"exp":"100","sub":5})", {"a@1", "b@2"}, 0, ""},
      {R"({"aud":{"a":1},"exp":-3.7,"sub":null})", {}, -3, ""},
      {R"({"aud":[],"exp":1e30,"sub":["x"]})", {}, kMax, ""},
      {R"({"exp":18446744073709551615})", {}, kMax, ""},
      {R"({"exp":true})", {}, 0, ""},
  };
  for (const auto& c : cases) {
    JwtAccessToken t = Access(c.claims);
    EXPECT_EQ(t.GetAudience(), c.aud) << c.claims;
    EXPECT_EQ(t.GetExpiry(), c.exp) << c.claims;
    EXPECT_EQ(t.GetSubject(), c.sub) << c.claims;
  }

  JwtAccessToken t = Access(
      R"({"jti":"id","iss":"issuer","scp":"applied-permissions/admin","iat":1700000000,"ext":"{}"})");
  EXPECT_EQ(t.GetTokenId(), "id");
  EXPECT_EQ(t.GetIssuer(), "issuer");
  EXPECT_EQ(t.GetScope(), "applied-permissions/admin");
  EXPECT_EQ(t.GetIssuedAt(), 1700000000);
  EXPECT_EQ(t.GetExtension(), "{}");
  JwtAccessToken wrongTypes = Access(R"({"jti":1,"iss":[],"scp":{},"iat":"1","ext":false})");
  EXPECT_EQ(wrongTypes.GetTokenId() + wrongTypes.GetIssuer() + wrongTypes.GetScope() +
                wrongTypes.GetExtension(),
            "");
  EXPECT_EQ(wrongTypes.GetIssuedAt(), 0);
}

TEST(AccessClaimsTest, TimeChecks) {
  constexpr int64_t kNow = 1000;
  struct Case {
    std::string_view claims;
    uint32_t flags;  // of Valid
    std::string text;
  } cases[] = {
      {R"({})", 0, ""},
      {R"({"exp":1001,"nbf":1000})", 0, ""},
      {R"({"nbf":-5})", 0, ""},
      {R"({"exp":1000})", kValidationErrorExpired, "Token is expired"},
      {R"({"exp":999.9})", kValidationErrorExpired, "Token is expired"},
      // Present but no positive time: never "no expiry".
      {R"({"exp":0})", kValidationErrorExpired, "Token is expired"},
      {R"({"exp":-1})", kValidationErrorExpired, "Token is expired"},
      {R"({"exp":"2000"})", kValidationErrorExpired, "Token is expired"},
      {R"({"nbf":1001})", kValidationErrorNotValidYet, "Token is not valid yet"},
      {R"({"nbf":"1"})", kValidationErrorNotValidYet, "Token is not valid yet"},
      {R"({"exp":999,"nbf":1001})", kValidationErrorExpired | kValidationErrorNotValidYet,
       "Token is not valid yet"},
  };
  for (const auto& c : cases) {
    AccessClaims claims(std::make_shared<const nlohmann::json>(nlohmann::json::parse(c.claims)));
    auto err = claims.Valid(kNow);
    EXPECT_EQ(err ? err->Errors : 0u, c.flags) << c.claims;
    EXPECT_EQ(err ? err->Text : "", c.text) << c.claims;
    if (err) {
      EXPECT_FALSE(AccessClaims::NoErrors(*err));
    }
  }
  EXPECT_FALSE(AccessClaims(nullptr).Valid(kNow));
  EXPECT_TRUE(AccessClaims::NoErrors(ValidationError{}));
}

TEST(TokenValuesTest, OneJsonStringSplitAtEveryBlank) {
  TokenValues v{{"a", "b"}};
  EXPECT_EQ(v.MarshalJson(), R"("a b")");
  EXPECT_EQ(v.GetScopesString(), "a b");

  ASSERT_TRUE(v.UnmarshalJson(R"("a  b")").has_value());
  EXPECT_EQ(v.values, (std::vector<std::string>{"a", "", "b"}));
  v.UnmarshalString("");
  EXPECT_EQ(v.values, std::vector<std::string>{""});

  v.values = {"kept"};
  for (std::string_view bad : {"5", R"(["a"])", "not json", ""}) {
    EXPECT_FALSE(v.UnmarshalJson(bad).has_value()) << bad;
    EXPECT_EQ(v.values, std::vector<std::string>{"kept"}) << bad;
  }

  // Inside a record written and read by nlohmann::json.
  nlohmann::json record = {{"scope", TokenValues{{"x", "y"}}}};
  EXPECT_EQ(record.dump(), R"({"scope":"x y"})");
  EXPECT_EQ(record.at("scope").get<TokenValues>(), (TokenValues{{"x", "y"}}));
  EXPECT_THROW(nlohmann::json(1).get<TokenValues>(), nlohmann::json::type_error);
}

TEST(VerifyResultTest, TheVerdictRestsOnTheErrorAlone) {
  VerifyResult valid;
  EXPECT_TRUE(valid.IsValid());
  VerifyResult invalid{Access("{}"), commons::Error(commons::kinds::kUnauthenticated, "x")};
  EXPECT_TRUE(invalid.IsInvalid());
}

}  // namespace
}  // namespace access_client::models
