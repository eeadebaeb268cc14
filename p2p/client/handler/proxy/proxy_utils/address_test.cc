#include "p2p/client/handler/proxy/proxy_utils/address.h"

#include <gtest/gtest.h>

namespace p2p::client::proxy_utils {
namespace {

TEST(ExtractIpTest, CutsBeforeTheLastColonOnlyWhenADigitFollowsAColon) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"10.0.0.5:8088", "10.0.0.5"},
      {"10.0.0.5", "10.0.0.5"},
      {"[::1]:40000", "[::1]"},
      {"host:abc", "host:abc"},
      {"[fe80::1]:8089", "[fe80::1]"},
      {"fe80::1", "fe80:"},
      {"", ""},
      {"a:1:b", "a:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractIp(c.in), c.want) << c.in;
}

TEST(AppendHttpTest, PrefixesOnlyWhatDoesNotBeginWithHttp) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"10.0.0.5:8089", "http://10.0.0.5:8089"},
      {"https://10.0.0.5:1", "https://10.0.0.5:1"},
      {"http://10.0.0.5:1", "http://10.0.0.5:1"},
      {"httpd-01:8089", "httpd-01:8089"},
      {"", "http://"},
      {"htt", "http://htt"},
      {"HTTP://a:1", "http://HTTP://a:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(AppendHttp(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace p2p::client::proxy_utils
