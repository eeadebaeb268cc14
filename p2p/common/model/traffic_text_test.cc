#include "p2p/common/model/traffic_text.h"

#include <string>

#include <gtest/gtest.h>

namespace p2p::common::model::usage {
namespace {

TEST(ToDepotryPathTest, SplitsAtTheFirstSlash) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"libs/org/x.jar", "libs:org/x.jar"},
      {"/libs/x", ":libs/x"},
      {"x.jar", "x.jar"},
      {"libs/", "libs:"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToDepotryPath(c.in), c.want) << c.in;
}

TEST(EscapeTrafficFieldTest, OnlyControlCharactersAndBarsAreEscaped) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"libs:org/x.jar", "libs:org/x.jar"},
      {"a|b", "a%7Cb"},
      {"a\nb", "a%0Ab"},
      {"a\r\n", "a%0D%0A"},
      {"\t\x7f", "%09%7F"},
      {std::string("a\0b", 3), "a%00b"},
      {"100% done", "100% done"},      // a percent sign stays: lines without escapes are unchanged
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays
      {"10.1.2.3, 10.0.0.1", "10.1.2.3, 10.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeTrafficField(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace p2p::common::model::usage
