// A Clock for tests: time moves only when the test moves it (or, in auto-advance mode, when a
// sleeper asks to wake later), and every sleep is recorded.
//
//   FakeClock clock;                                  // sleepers block until Advance
//   auto limiter = NewRateLimiter(1024, clock);
//   clock.WaitForSleepers(1);  clock.Advance(PermitInterval(1024));
//
// A sleeper whose context ends wakes at once with the context's error.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "p2p/common/throttle/throttle.h"

namespace p2p::common::throttle {

class FakeClock final : public Clock {
 public:
  enum Mode {
    kBlocking,     // SleepUntil waits until the test advances the time far enough
    kAutoAdvance,  // SleepUntil moves the time forward to its target and returns
  };
  explicit FakeClock(Mode mode = kBlocking) : mode_(mode) {}

  // Switching to kAutoAdvance also wakes the callers asleep now.
  void SetMode(Mode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    cv_.notify_all();
  }

  time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  commons::Status SleepUntil(const commons::Context& ctx, time_point t) override {
    // Registered before the lock: the callback runs at once when the context has ended already.
    commons::DoneRegistration wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    sleeps_.push_back(t);
    if (ctx.Done()) return ctx.Check();
    if (mode_ == kAutoAdvance) {
      if (t > now_) now_ = t;
      return {};
    }
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= t || mode_ == kAutoAdvance || ctx.Done(); });
    --sleepers_;
    if (ctx.Done() && now_ < t) return ctx.Check();
    if (t > now_) now_ = t;
    return {};
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits (at most 10 s) until `n` callers are asleep; false when they never were.
  bool WaitForSleepers(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sleepers_ >= n; });
  }
  // The targets of every SleepUntil so far, in call order.
  std::vector<time_point> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  Mode mode_;
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_{std::chrono::hours(1)};
  size_t sleepers_ = 0;
  std::vector<time_point> sleeps_;
};

}  // namespace p2p::common::throttle
