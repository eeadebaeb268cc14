#include "p2p/common/authentication/bearer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2p::common::authentication {
namespace {

TEST(FromRequestTest, TakesOnlyTwoFieldBearerHeadersAndNeverShowsTheCredential) {
  struct Case {
    std::string header;
    bool ok;
    std::string token_or_shown;
  };
  const std::string secret = "eyJhbGciOiJSUzI1NiJ9.c2VjcmV0.sig";
  const std::vector<Case> cases = {
      {"Bearer " + secret, true, secret},
      {"  Bearer \t " + secret + "  ", true, secret},
      {"bearer " + secret, false, "bearer [masked]"},
      {"BEARER " + secret, false, "BEARER [masked]"},
      {"Bearer", false, "Bearer [masked]"},
      {"Bearer " + secret + " " + secret, false, "Bearer [masked]"},
      {"Bearer  x " + secret, false, "Bearer [masked]"},
      {"Basic dXNlcjpwdw==", false, "Basic [masked]"},
      {secret, false, "[masked]"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    platform::http::Header h;
    if (!c.header.empty()) h.Set("Authorization", c.header);
    auto r = platform::http::Request::New("GET", "/api/v3/p2p/configuration?a=1", h);
    ASSERT_TRUE(r);
    r->SetRemote("127.0.0.1", 4242);
    auto token = FromRequest(*r);
    ASSERT_EQ(token.has_value(), c.ok) << c.header;
    if (c.ok) {
      EXPECT_EQ(*token, c.token_or_shown);
      continue;
    }
    const std::string& message = token.error().message();
    EXPECT_EQ(message,
              "parsing of Bearer token of the Authorization header failed for request to "
              "/api/v3/p2p/configuration?a=1 from 127.0.0.1:4242: must have a valid Bearer token "
              "but got " +
                  c.token_or_shown)
        << c.header;
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    EXPECT_EQ(message.find("dXNlcjpwdw"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace p2p::common::authentication
