#include "p2p/common/sanitize_wrapper/sanitize_wrapper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace p2p::common::sanitize_wrapper {
namespace {

TEST(PathTest, Examples) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"repo/../etc/passwd", "repo/etc/passwd"},
      {"/a b/c.txt", "/a-b/c.txt"},
      {"", "."},
      {"a/./b/", "a/b"},
      {"x..y", "xy"},
      {"...", "."},
      {"a/.../b", "a/b"},
      {"/..", "/"},
      {"//a//b//", "/a/b"},
      {"naïve-file.tar.gz", "naive-file.tar.gz"},
      {"repo/naïve file(1).bin", "repo/naive-file-1-.bin"},
      {"\u00DCber", "UEber"},
      {"Stra\u00DFe \u1E9E \u0141\u00F8\u0153", "Strasse-SS-Loeoe"},
      {"C:\\dir\\file", "C:\\dir\\file"},
      {"file(1).bin", "file-1-.bin"},
      {"a\u20ACb", "a-b"},      // three bytes, outside the table: one "-"
      {"a\U0001F600b", "a-b"},  // four bytes
      {"a\xFF\xFE"
       "b",
       "a--b"},                 // each invalid byte
      {"a\xC3", "a-"},          // cut short
      {"\xC0\xAF", "--"},       // overlong "/"
      {"\xED\xA0\x80", "---"},  // surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Path(c.in), c.want) << c.in;
  }
}

// Whatever comes in, the result holds only allowed characters, no ".." element (nor any ".."),
// and sanitising it again changes nothing.
TEST(PathTest, RandomInputsGiveSafeNames) {
  const std::string pieces[] = {".",
                                ".",
                                "..",
                                "/",
                                "/",
                                "a",
                                "Z",
                                "9",
                                "_",
                                ":",
                                "\\",
                                " ",
                                "\u00DC",
                                "\u00E9",
                                "\u20AC",
                                "\xFF",
                                "\xC3",
                                "\x80",
                                std::string(1, '\0')};
  std::mt19937 rng(123);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) in += pieces[rng() % std::size(pieces)];
    std::string out = Path(in);
    ASSERT_FALSE(out.empty());
    for (char ch : out) {
      auto c = static_cast<unsigned char>(ch);
      ASSERT_TRUE(std::isalnum(c) || c == '_' || c == '/' || c == '\\' || c == ':' || c == '.' ||
                  c == '-')
          << out;
    }
    ASSERT_EQ(out.find(".."), std::string::npos) << out;
    ASSERT_EQ(Path(out), out);
  }
}

TEST(JoinUnderTest, StaysInsideOrRefuses) {
  std::filesystem::path base = std::filesystem::path(::testing::TempDir()) / "join_under_test";
  std::filesystem::create_directories(base);
  struct Case {
    std::string name;
    const char* want;  // relative to base; null when refused
    bool strictRefuses;
  };
  const Case cases[] = {
      {"a/b", "a/b", false},
      {"/outside/x", "outside/x", true},
      {"//outside//x/", "outside/x", true},
      {"a/./b", "a/b", false},
      {"..x", "..x", false},
      {"", nullptr, true},
      {".", nullptr, true},
      {"/", nullptr, true},
      {"./.", nullptr, true},
      {"..", nullptr, true},
      {"a/../../b", nullptr, true},
      {"a/..", nullptr, true},
      {std::string("a\0b", 3), nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = JoinUnder(base, c.name);
    auto strict = JoinUnderStrict(base, c.name);
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
      EXPECT_FALSE(strict);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, base / c.want);
    EXPECT_EQ(got->lexically_relative(base).string(), c.want);
    EXPECT_EQ(!strict, c.strictRefuses);
    if (strict) {
      EXPECT_EQ(*strict, *got);
    }
  }
  // A file written through the joined path lands in the folder.
  auto target = JoinUnder(base, "/outside/x");
  ASSERT_TRUE(target);
  std::filesystem::create_directories(target->parent_path());
  std::ofstream(*target) << "x";
  EXPECT_TRUE(std::filesystem::exists(base / "outside" / "x"));
  EXPECT_FALSE(std::filesystem::exists("/outside/x"));
  std::filesystem::remove_all(base);
}

TEST(ContainedInTest, KeepsCleanedPathsBelowTheFolderOnly) {
  struct Case {
    const char* path;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {"/w/a/b.bin", "/w/a/b.bin"},
      {"/w//a/./b.bin", "/w/a/b.bin"},
      {"/w/a/../b.bin", "/w/b.bin"},
      {"/w/../etc/passwd", nullptr},
      {"/w/a/../../x", nullptr},
      {"/etc/passwd", nullptr},
      {"/w", nullptr},
      {"/w/", nullptr},
      {"/w/.", nullptr},
      {"/wx/a", nullptr},
      {"w/a", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ContainedIn("/w/", c.path);
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(commons::kinds::kInvalidArgument));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(*ContainedIn("/", "/a"), "/a");
}

}  // namespace
}  // namespace p2p::common::sanitize_wrapper
