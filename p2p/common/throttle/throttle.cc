#include "p2p/common/throttle/throttle.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

namespace p2p::common::throttle {
namespace {

class RealSteadyClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(time_point t) override { std::this_thread::sleep_until(t); }
};

class UnlimitedRateLimiter final : public RateLimiter {
 public:
  void Use(int64_t) override {}
};

class PacedRateLimiter final : public RateLimiter {
 public:
  PacedRateLimiter(int64_t limit, Clock& clock) : interval_(PermitInterval(limit)), clock_(clock) {}

  void Use(int64_t permits) override {
    if (permits <= 0) return;
    Clock::time_point grant;
    {
      std::lock_guard lock(mu_);
      const Clock::time_point now = clock_.Now();
      const Clock::time_point first = last_ ? std::max(now, *last_ + interval_) : now;
      last_ = first + (permits - 1) * interval_;
      grant = *last_;
    }
    clock_.SleepUntil(grant);
  }

 private:
  const std::chrono::nanoseconds interval_;
  Clock& clock_;
  std::mutex mu_;
  std::optional<Clock::time_point> last_;  // grant time of the last permit reserved
};

}  // namespace

Clock& SteadyClock() {
  static RealSteadyClock* clock = new RealSteadyClock();
  return *clock;
}

std::chrono::nanoseconds PermitInterval(int64_t limit) {
  if (limit <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(1000000000 / limit);
}

RateLimiterPtr NewRateLimiter(int64_t limit, Clock& clock) {
  if (limit <= 0) return std::make_shared<UnlimitedRateLimiter>();
  return std::make_shared<PacedRateLimiter>(limit, clock);
}

}  // namespace p2p::common::throttle
