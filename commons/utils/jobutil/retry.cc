#include "commons/utils/jobutil/retry.h"

#include <algorithm>

namespace commons::jobutil {

Error NewAbortRetriesError(std::string msg) { return Error(kAbortRetries, std::move(msg)); }

bool IsAbortRetriesError(const Error& err) { return &err.kind() == &kAbortRetries; }

Duration MinDuration(Duration a, Duration b) { return std::min(a, b); }

Status SleepOnSteadyClock(const Context& ctx, Duration d) { return ctx.SleepFor(d); }

Status Retry(const Context& ctx, int retries, Duration errorDelay, Duration maximumDelay,
             const std::function<Status()>& attempt, const Sleeper& sleep) {
  Duration delay = errorDelay;
  for (int i = 1; i <= retries; ++i) {
    if (Status live = ctx.Check(); !live) return live;
    Status s = attempt();
    if (s || IsAbortRetriesError(s.error()) || i == retries) return s;
    if (delay > Duration::zero()) {
      if (Status slept = sleep(ctx, delay); !slept) return slept;
    }
    delay = MinDuration(delay * 2, maximumDelay);
  }
  return {};
}

}  // namespace commons::jobutil
