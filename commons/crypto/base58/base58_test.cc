#include "commons/crypto/base58/base58.h"

#include <gtest/gtest.h>

namespace commons::crypto::base58 {
namespace {

using namespace std::string_literals;

TEST(Base58Test, KnownAnswersBothWays) {
  // Made by an independent Python encoder.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"\0\0hello"s, "11Cn8eVZg"},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "32MUGxHoR66M4HT8ga7haKS6tLkJ1w5P4du6q3X9tZqvdSuSHNoUzwQCPwPyW8u5xLxso1Qx99GexVGfLGep1Wfv"},
      {"\0"s, "1"},
      {"\x39"s, "z"},
      {"\x3a"s, "21"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.bytes), c.text);
    if (c.text.empty()) continue;
    auto decoded = Decode(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base58Test, RoundTripKeepsLeadingZeros) {
  std::string bytes = "\0\0\0\xff\x00\x01"s;
  for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<char>(i * 37));
  auto decoded = Decode(Encode(bytes));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bytes);
}

TEST(Base58Test, DecodeErrors) {
  EXPECT_EQ(Decode("").error().message(), "zero length string");
  for (std::string_view bad : {"0", "abO", "I", "1l", "ab c", "ab+"}) {
    auto r = Decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("invalid base58 digit"), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace commons::crypto::base58
