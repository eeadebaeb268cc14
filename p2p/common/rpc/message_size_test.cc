#include "p2p/common/rpc/message_size.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace p2p::common::rpc {
namespace {

TEST(MessageSizeTest, MebibytesBecomeBytesWithinAnInt) {
  constexpr int kMaxInt = std::numeric_limits<int>::max();
  struct Case {
    int64_t mb;
    int bytes;
  };
  const Case cases[] = {
      {1, 1048576},
      {4, 4194304},
      {2000, 2097152000},
      {2047, 2146435072},
      {2048, kMaxInt},  // 2^31 bytes: one past the largest int
      {4096, kMaxInt},  // 2^32 bytes, which a plain int cast turns into 0
      {std::numeric_limits<int64_t>::max(), kMaxInt},
      {0, 0},
      {-1, 0},
      {std::numeric_limits<int64_t>::min(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mb);
    EXPECT_EQ(MessageSizeLimitBytes(c.mb), c.bytes);
  }
}

}  // namespace
}  // namespace p2p::common::rpc
