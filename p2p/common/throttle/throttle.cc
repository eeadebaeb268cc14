#include "p2p/common/throttle/throttle.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace p2p::common::throttle {
namespace {

class RealSteadyClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  commons::Status SleepUntil(const commons::Context& ctx, time_point t) override {
    const time_point now = Now();
    if (t <= now) return ctx.Check();
    return ctx.SleepFor(t - now);
  }
};

class UnlimitedRateLimiter final : public RateLimiter {
 public:
  commons::Status Use(const commons::Context& ctx, int64_t) override { return ctx.Check(); }
};

class PacedRateLimiter final : public RateLimiter {
 public:
  PacedRateLimiter(int64_t limit, Clock& clock) : interval_(PermitInterval(limit)), clock_(clock) {}

  commons::Status Use(const commons::Context& ctx, int64_t permits) override {
    if (permits <= 0) return ctx.Check();
    Clock::time_point grant;
    std::optional<Clock::time_point> before;
    {
      std::lock_guard lock(mu_);
      const Clock::time_point now = clock_.Now();
      const Clock::time_point first = last_ ? std::max(now, *last_ + interval_) : now;
      before = last_;
      last_ = first + (permits - 1) * interval_;
      grant = *last_;
    }
    commons::Status slept = clock_.SleepUntil(ctx, grant);
    if (!slept) {
      // Permits not taken go back unless a later taker has already been spaced behind them.
      std::lock_guard lock(mu_);
      if (last_ == grant) last_ = before;
    }
    return slept;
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
