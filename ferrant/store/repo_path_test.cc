#include "ferrant/store/repo_path.h"

#include <gtest/gtest.h>

#include "ferrant/store/blob_store.h"

namespace ferrant::store {
namespace {

TEST(RepoPathTest, RefusesPathsThatCouldLeaveTheirSegment) {
  for (std::string_view path : std::initializer_list<std::string_view>{
           "", "/", "//x", "repo//x", "repo/./x", "repo/../api/x", "..", "repo/x/", "repo/x/..",
           "repo/a\\b", "repo/a\nb", "repo/a\x7f", std::string_view("repo/a\0b", 8)}) {
    auto s = CheckRepoPath(path);
    EXPECT_FALSE(s) << path;
    if (!s) {
      EXPECT_TRUE(s.error().Is(kBadRepoPath)) << path;
    }
    EXPECT_FALSE(EncodeRepoPath(path)) << path;
  }
}

TEST(RepoPathTest, EncodesEachSegment) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"libs/org/x/1.0/x-1.0.jar", "libs/org/x/1.0/x-1.0.jar"},
      {"/libs/a/b.bin", "libs/a/b.bin"},
      {"repo/dir/a b#c%.jar", "repo/dir/a%20b%23c%25.jar"},
      {"repo/q?x=1&y", "repo/q%3Fx=1&y"},
      {"repo/...", "repo/..."},
      {"repo/~u/@v:w+(1),!$';*", "repo/~u/@v:w+(1),!$';*"},
      {"repo/\xc3\xa9[]\"<>`{}|^", "repo/%C3%A9%5B%5D%22%3C%3E%60%7B%7D%7C%5E"},
  };
  for (const auto& c : cases) {
    auto got = EncodeRepoPath(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

}  // namespace
}  // namespace ferrant::store
