#include "p2p/common/time_util/time_util.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace p2p::common::time_util {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TimeUtilTest, FromUnixCountsNanosecondsFromTheEpochAndBack) {
  const TimePoint epoch{};
  struct Case {
    int64_t unix_nanos;
    TimePoint expected;
  };
  const Case cases[] = {
      {0, epoch},
      {1'000'000'001, epoch + seconds(1) + nanoseconds(1)},
      {-1, epoch - nanoseconds(1)},
      {-1'000'000'001, epoch - seconds(1) - nanoseconds(1)},
      {std::numeric_limits<int64_t>::max(), TimePoint::max()},
      {std::numeric_limits<int64_t>::min(), TimePoint::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix_nanos);
    EXPECT_EQ(FromUnix(c.unix_nanos), c.expected);
    EXPECT_EQ(ToUnix(FromUnix(c.unix_nanos)), c.unix_nanos);
  }
  // The system clock's own reading of the epoch agrees.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(
                std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                    FromUnix(1'000'000'001))),
            1);
}

}  // namespace
}  // namespace p2p::common::time_util
