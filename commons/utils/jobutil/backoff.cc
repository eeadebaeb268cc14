#include "commons/utils/jobutil/backoff.h"

#include <chrono>

namespace commons::jobutil {

BackoffStep Backoff(const Context& ctx, Duration delay, double factor, Duration maxDelay,
                    const BackoffSleeper& sleep) {
  if (delay < std::chrono::nanoseconds(1)) return {Duration::zero(), {}};
  auto slept = sleep ? sleep(ctx, delay) : ctx.SleepFor(delay);
  if (!slept || ctx.Done()) {
    return {Duration(-1), Unexpected(Error(kinds::kCancelled, "Context canceled"))};
  }
  const double next = static_cast<double>(delay.count()) * factor;
  if (next >= static_cast<double>(maxDelay.count())) return {maxDelay, {}};
  return {Duration(static_cast<Duration::rep>(next)), {}};
}

}  // namespace commons::jobutil
