#include "commons/utils/stringutil/stringutil.h"

#include <gtest/gtest.h>

namespace commons::stringutil {
namespace {

TEST(StringUtilTest, FixedSize) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"peer", 5, "peer "},
      {"tracker", 5, "track"},
      {"p2p", 3, "p2p"},
      {"", 5, "     "},
      {"tracker", 0, ""},
      {"", 0, ""},
      // Bytes, not characters: "é" is two bytes and is split.
      {"caf\xc3\xa9", 4, "caf\xc3"},
      {"\xc3\xa9", 3, "\xc3\xa9 "},
  };
  for (const auto& c : cases) EXPECT_EQ(FixedSize(c.in, c.n), c.want) << c.in << "/" << c.n;
}

TEST(StringUtilTest, MaxLengthSubstring) {
  const std::string long_text(250, 'a');
  const std::string short_text(40, 'b');
  EXPECT_EQ(MaxLengthSubstring(long_text, 100), std::string(100, 'a'));
  EXPECT_EQ(MaxLengthSubstring(short_text, 100), short_text);
  EXPECT_EQ(MaxLengthSubstring(std::string(100, 'c'), 100), std::string(100, 'c'));
  EXPECT_EQ(MaxLengthSubstring("abc", 0), "");
  EXPECT_EQ(MaxLengthSubstring("", 10), "");
  EXPECT_EQ(MaxLengthSubstring("caf\xc3\xa9", 4), "caf\xc3");
}

TEST(StringUtilTest, AsciiCaseFolding) {
  EXPECT_EQ(ToLowerAscii("Content-Type: APPLICATION/Zip"), "content-type: application/zip");
  // Only A-Z: other bytes, UTF-8 and Latin-1 letters included, stay as they are.
  EXPECT_EQ(ToLowerAscii("\xC3\x89T\xC9@[`{"), "\xC3\x89t\xC9@[`{");
  EXPECT_TRUE(EqualFoldAscii("X-Tvcop-TXID", "x-tvcop-txid"));
  EXPECT_FALSE(EqualFoldAscii("\xC9", "\xE9"));
  EXPECT_FALSE(EqualFoldAscii("ab", "abc"));
  EXPECT_FALSE(EqualFoldAscii("[", "{"));
}

TEST(StringUtilTest, Trim) {
  EXPECT_EQ(TrimSpace(" \t a b\r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \v\f "), "");
  EXPECT_EQ(Trim("\t a \t", " "), "\t a \t");
  EXPECT_EQ(Trim("xxaxbxx", "x"), "axb");
}

TEST(StringUtilTest, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("", ","), V{""});
  EXPECT_EQ(Split("a", ","), V{"a"});
  EXPECT_EQ(Split("a,,b", ","), (V{"a", "", "b"}));
  EXPECT_EQ(Split(",a,", ","), (V{"", "a", ""}));
  EXPECT_EQ(Split("a::b:c", "::"), (V{"a", "b:c"}));
}

TEST(StringutilTest, TrimPrefixAndSuffixTakeOneCopyOnly) {
  EXPECT_EQ(TrimPrefix("peer/peer/a", "peer/"), "peer/a");
  EXPECT_EQ(TrimPrefix("a", "peer/"), "a");
  EXPECT_EQ(TrimPrefix("", ""), "");
  EXPECT_EQ(TrimSuffix("x:read:read", ":read"), "x:read");
  EXPECT_EQ(TrimSuffix(":read", ":read"), "");
  EXPECT_EQ(TrimSuffix("read", ":read"), "read");
}

}  // namespace
}  // namespace commons::stringutil
