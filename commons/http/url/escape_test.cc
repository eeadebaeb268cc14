#include "commons/http/url/escape.h"

#include <gtest/gtest.h>

namespace commons::http::url {
namespace {

TEST(EscapeTest, SegmentAndQueryValue) {
  struct Case {
    std::string in, segment, query;
  };
  const Case cases[] = {
      {"alice", "alice", "alice"},
      {"a b/c", "a%20b%2Fc", "a+b%2Fc"},
      {"x?y#z%;", "x%3Fy%23z%25%3B", "x%3Fy%23z%25%3B"},
      {"u@realm:1+2=3&$,", "u@realm:1+2=3&$,", "u%40realm%3A1%2B2%3D3%26%24%2C"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathSegmentEscape(c.in), c.segment) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

}  // namespace
}  // namespace commons::http::url
