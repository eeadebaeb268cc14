#include "commons/http/header/header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace commons::http::header {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HeaderTest, CanonicalHeaderKey) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"Content-Type", "Content-Type"},
      {"x-tv-trace-ID", "X-Tv-Trace-Id"},
      {"etag", "Etag"},
      {"a--b-", "A--B-"},
      {"-x", "-X"},
      {"www_authenticate", "Www_authenticate"},
      {"user-agent2", "User-Agent2"},
      {"1a-2b", "1a-2b"},
      {"", ""},
      // Not a token: kept as given.
      {"content type", "content type"},
      {"foo:bar", "foo:bar"},
      {"foo\xc3\xa9-bar", "foo\xc3\xa9-bar"},
      {"x-\tY", "x-\tY"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << '"' << c.in << '"';
}

TEST(HeaderTest, TokenCharacters) {
  // Exactly the 77 bytes of RFC 7230's tchar.
  std::string all;
  for (int c = 0; c < 256; ++c) {
    if (IsTokenByte(static_cast<unsigned char>(c))) all.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(all, "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~");
  EXPECT_TRUE(IsToken("M-SEARCH"));
  const std::string_view bads[] = {"", "GET ", "a:b", "caf\xc3\xa9", {"a\0b", 3}};
  for (std::string_view bad : bads) {
    EXPECT_FALSE(IsToken(bad)) << '"' << bad << '"';
  }
}

TEST(HeaderTest, AddGetValues) {
  Header h;
  h.Add("accept", "a");
  h.Add("ACCEPT", "b");
  EXPECT_EQ(h.Get("Accept"), "a");
  EXPECT_THAT(h.Values("accept"), ElementsAre("a", "b"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_THAT(h.Values("missing"), IsEmpty());
  EXPECT_EQ(h.size(), 1u);
  h.Set("accept", "c");
  EXPECT_THAT(h.Values("Accept"), ElementsAre("c"));
  h.Del("aCCept");
  EXPECT_TRUE(h.empty());
}

TEST(HeaderTest, AddAllAppendsAfterExistingValues) {
  Header dst;
  dst.Add("Content-Type", "text/plain");
  dst.Add("X-Keep", "k");
  Header src;
  src.Add("content-type", "application/json");
  src.Add("Content-Type", "application/xml");
  src.Add("Authorization", "Bearer t");

  ASSERT_TRUE(AddAll(&dst, &src));
  EXPECT_THAT(dst.Values("Content-Type"),
              ElementsAre("text/plain", "application/json", "application/xml"));
  EXPECT_THAT(dst.Values("X-Keep"), ElementsAre("k"));
  EXPECT_THAT(dst.Values("Authorization"), ElementsAre("Bearer t"));
  EXPECT_THAT(src.Values("Content-Type"), ElementsAre("application/json", "application/xml"));
}

TEST(HeaderTest, AddAllAbsentSides) {
  Header src;
  src.Add("A", "1");
  auto s = AddAll(nullptr, &src);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cannot copy to nil dst");
  EXPECT_FALSE(AddAll(nullptr, nullptr));

  Header dst;
  dst.Add("B", "2");
  const Header before = dst;
  EXPECT_TRUE(AddAll(&dst, nullptr));
  EXPECT_EQ(dst, before);
}

TEST(HeaderTest, AddAllIntoItselfDoublesEachList) {
  Header h;
  h.Add("A", "1");
  h.Add("A", "2");
  ASSERT_TRUE(AddAll(&h, &h));
  EXPECT_THAT(h.Values("A"), ElementsAre("1", "2", "1", "2"));
}

}  // namespace
}  // namespace commons::http::header
