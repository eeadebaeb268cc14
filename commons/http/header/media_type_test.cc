#include "commons/http/header/media_type.h"

#include <gtest/gtest.h>

namespace commons::http::header {
namespace {

TEST(ParseMediaType, TypesParametersAndRefusals) {
  const struct {
    const char* in;
    const char* type;  // null: an error
    std::map<std::string, std::string> params;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "multipart/form-data", {{"boundary", "abc"}}},
      {" Multipart/Form-Data ;BOUNDARY=\"a b;c\\\"d\" ; x=1;",
       "multipart/form-data",
       {{"boundary", "a b;c\"d"}, {"x", "1"}}},
      {"form-data; name=\"peerConfig\"; filename=\"\"",
       "form-data",
       {{"name", "peerConfig"}, {"filename", ""}}},
      {"text/plain", "text/plain", {}},
      {"", nullptr, {}},
      {"text/", nullptr, {}},
      {"text/plain; charset", nullptr, {}},
      {"text/plain; charset=", nullptr, {}},
      {"text/plain; a=1; A=2", nullptr, {}},
      {"text/plain; a=\"open", nullptr, {}},
      {"text/plain junk", nullptr, {}},
  };
  for (const auto& c : cases) {
    auto m = ParseMediaType(c.in);
    if (c.type == nullptr) {
      ASSERT_FALSE(m) << c.in;
      EXPECT_TRUE(m.error().message().starts_with("mime: ")) << c.in;
      continue;
    }
    ASSERT_TRUE(m) << c.in << ": " << m.error().message();
    EXPECT_EQ(m->type, c.type) << c.in;
    EXPECT_EQ(m->params, c.params) << c.in;
  }
}

}  // namespace
}  // namespace commons::http::header
