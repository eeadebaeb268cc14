// The points in time of the tracker protocol, whose timestamps count Unix nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace p2p::common::time_util {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The instant that many nanoseconds after 1970-01-01 00:00:00 UTC (before it when negative).
inline TimePoint FromUnix(int64_t nanoseconds) {
  return TimePoint(std::chrono::nanoseconds(nanoseconds));
}

// The count FromUnix was given.
inline int64_t ToUnix(TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace p2p::common::time_util
