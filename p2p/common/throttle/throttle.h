// The two limits of piece transfer: a bandwidth throttle counted in kilobytes (permits of 1,024
// bytes) per second, and the serving pool that bounds how many pieces a process serves at once.
//
//   auto upload = NewRateLimiter(config.GetUploadRateLimit());   // 0 or less: unlimited
//   upload->Use(ctx, sub.size() / 1024);                         // blocks until granted
//
// A limited throttle is a leaky bucket without slack: permits are spaced T = 1e9 / limit ns
// apart (whole ns), the first one ever is granted at once, and an idle throttle gathers no
// credit. The n permits of one Use are reserved together under the lock and slept for once
// outside it, so concurrent takers are served in arrival order with the same spacing as permits
// taken one by one. The end of the taker's context ends its wait; a reservation that nobody has
// queued behind yet is then given back. A throttle never changes its rate; a caller that must
// follow a changed limit swaps in a new one behind its own RateLimiter.
//
// Thread safety: a RateLimiter and a Clock are used from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "commons/base/context.h"
#include "commons/base/error.h"

namespace p2p::common::throttle {

// Steady time and sleeping, behind a seam so that tests can use a fake clock (fake_clock.h).
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Returns once Now() has reached `t` (at once when it has already), or with the context's
  // error as soon as `ctx` ends.
  virtual commons::Status SleepUntil(const commons::Context& ctx, time_point t) = 0;
};

// The process's steady clock; lives for the whole process.
Clock& SteadyClock();

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Blocks until `permits` permits have been granted; 0 or less returns at once. Returns the
  // context's error, without the permits, when `ctx` ends first.
  virtual commons::Status Use(const commons::Context& ctx, int64_t permits) = 0;
};
using RateLimiterPtr = std::shared_ptr<RateLimiter>;

// The spacing of permits of a throttle of `limit` KB/s; zero for a limit of 0 or less.
std::chrono::nanoseconds PermitInterval(int64_t limit);

// Above 0: a limited throttle of `limit` KB/s on `clock` (which must outlive it); 0 or less: one
// that never blocks.
RateLimiterPtr NewRateLimiter(int64_t limit, Clock& clock = SteadyClock());

}  // namespace p2p::common::throttle
