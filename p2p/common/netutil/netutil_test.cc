#include "p2p/common/netutil/netutil.h"

#include <gtest/gtest.h>

namespace p2p::common::netutil {
namespace {

TEST(RetrieveHostFromAddressTest, Table) {
  struct Case {
    const char* address;
    const char* host;
  };
  const Case cases[] = {
      {"peer1:8088", "peer1"},      {"peer1", "peer1"}, {":8088", ""},
      {"[::1]:8088", "[::1]:8088"}, {"a:b:c", "a:b:c"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RetrieveHostFromAddress(c.address), c.host) << c.address;
}

}  // namespace
}  // namespace p2p::common::netutil
