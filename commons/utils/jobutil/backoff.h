// A growing wait between attempts that fail in a row, bounded by the caller's context.
//
//   commons::Duration delay = initialDelay;
//   for (;;) {
//     ... an attempt that failed ...
//     auto step = Backoff(ctx, delay, 2, std::chrono::seconds(3));
//     if (!step.status) return;  // the context ended
//     delay = step.newDelay;
//   }
//
// Thread safety: a pure function apart from the wait; safe from any thread.
#pragma once

#include <functional>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"

namespace commons::jobutil {

// Waits for a duration or until the context ends; the context's error when it ended.
using BackoffSleeper = std::function<Status(const Context&, Duration)>;

struct BackoffStep {
  Duration newDelay;
  Status status;
};

// One step of a growing wait: a delay under 1 ns returns {0, ok} at once; otherwise waits the
// delay (through `sleep`, Context::SleepFor when empty) and returns the smaller of delay × factor
// and maxDelay, or {-1 ns, "Context canceled"} when the context ended first.
BackoffStep Backoff(const Context& ctx, Duration delay, double factor, Duration maxDelay,
                    const BackoffSleeper& sleep = {});

}  // namespace commons::jobutil
