#include "access/client/join/join_key.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/client/utils/time.h"
#include "commons/crypto/jws/jws.h"
#include "commons/crypto/primitives.h"

namespace access_client::join {
namespace {

namespace jws = commons::crypto::jws;

constexpr std::string_view kKnownJoinKey = "00112233445566778899aabbccddeeff";

TEST(JoinKeyTest, JoinTokenOfKnownInputs) {
  auto token = CreateJoinRequestSignedPayload("tvmove@abc", "node1", kKnownJoinKey, 1700000000000);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token,
            "eyJhbGciOiJIUzI1NiIsImtpZCI6ImE4ZmFlZCIsInR5cCI6IkpXVCJ9."
            "eyJleHAiOjE3MDAwMDAxODAwMDAsImp0aSI6Im5vZGUxIiwiaWF0IjoxNzAwMDAwMDAwMDAwLCJpc3MiOiJub2"
            "RlMSIsIm5vZGVfaWQiOiJub2RlMSIsInNlcnZpY2VfaWQiOiJ0dm1vdmVAYWJjIn0."
            "BpuokvyIZlEkLFXvQSbI-9ZcWTnpBmdZlQsaZEM3ZQ8");
  EXPECT_EQ(GetKeyId(kKnownJoinKey).value(), "a8faed");
  EXPECT_EQ(GetKeyId("00112233445566778899AABBCCDDEEFF").value(), "a8faed");

  // The token verifies with the signing key, and only with it.
  auto r = jws::Parse(*token, jws::HmacSecret(GetSigningKey(kKnownJoinKey).value()));
  EXPECT_TRUE(r.Valid());
  EXPECT_EQ(r.token->claims->dump(),
            R"({"exp":1700000180000,"iat":1700000000000,"iss":"node1","jti":"node1",)"
            R"("node_id":"node1","service_id":"tvmove@abc"})");
  EXPECT_FALSE(jws::Parse(*token, jws::HmacSecret(std::string(kKnownJoinKey))).Valid());
}

TEST(JoinKeyTest, ClaimsLeaveOutWhatIsEmpty) {
  EXPECT_EQ(NewJoinClaims("tvmove@abc", "", 5).ToJson(),
            R"({"exp":180005,"iat":5,"service_id":"tvmove@abc"})");
  EXPECT_EQ(JoinClaims{}.ToJson(), "{}");
  EXPECT_EQ(NewJoinClaims("a\"b", "n\xff", 0).ToJson(),
            "{\"exp\":180000,\"jti\":\"n\xef\xbf\xbd\",\"iss\":\"n\xef\xbf\xbd\","
            "\"node_id\":\"n\xef\xbf\xbd\",\"service_id\":\"a\\\"b\"}");
}

TEST(JoinKeyTest, Padding) {
  using commons::crypto::primitives::HexDecode;
  const std::string key16 = HexDecode(kKnownJoinKey).value();
  const std::string key32 = key16 + key16;
  struct Case {
    std::string hex;
    std::string want;
  } cases[] = {
      {"", std::string(32, '\x20')},
      {std::string(kKnownJoinKey), key16 + std::string(16, '\x10')},
      {std::string(kKnownJoinKey) + std::string(kKnownJoinKey), key32},
      {std::string(kKnownJoinKey) + std::string(kKnownJoinKey) + "ab",
       key32 + "\xab" + std::string(31, '\x1f')},
  };
  for (const auto& c : cases) {
    auto padded = GetSigningKey(c.hex);
    ASSERT_TRUE(padded.has_value()) << c.hex;
    EXPECT_EQ(*padded, c.want) << c.hex;
  }
  EXPECT_EQ(GetKeyId("").value(), "e3b0c4");  // the key id ignores the padding

  for (std::string_view bad : {"abc", "zz"}) {
    EXPECT_FALSE(GetSigningKey(bad).has_value()) << bad;
    EXPECT_FALSE(GetKeyId(bad).has_value()) << bad;
    EXPECT_FALSE(CreateJoinRequestSignedPayload("tvmove@abc", "n", bad, 1).has_value()) << bad;
  }
  EXPECT_EQ(GetSigningKey("abc").error().message(),
            commons::crypto::primitives::HexDecode("abc").error().message());
}

TEST(JoinKeyTest, ClockUnits) {
  // Milliseconds and seconds since the epoch, told apart by their size (both are past 2001).
  EXPECT_GT(utils::NowUTCMillis(), int64_t{1'000'000'000'000});
  EXPECT_GT(utils::NowUTCSeconds(), int64_t{1'000'000'000});
  EXPECT_LT(utils::NowUTCSeconds(), int64_t{100'000'000'000});
}

}  // namespace
}  // namespace access_client::join
