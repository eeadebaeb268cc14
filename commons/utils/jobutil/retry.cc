#include "commons/utils/jobutil/retry.h"

#include <algorithm>
#include <thread>

namespace commons::jobutil {

Error NewAbortRetriesError(std::string msg) { return Error(kAbortRetries, std::move(msg)); }

bool IsAbortRetriesError(const Error& err) { return &err.kind() == &kAbortRetries; }

Duration MinDuration(Duration a, Duration b) { return std::min(a, b); }

void SleepOnSteadyClock(Duration d) { std::this_thread::sleep_for(d); }

Status Retry(const Context& /*ctx*/, int retries, Duration errorDelay, Duration maximumDelay,
             const std::function<Status()>& attempt, const Sleeper& sleep) {
  Duration delay = errorDelay;
  for (int i = 1; i <= retries; ++i) {
    Status s = attempt();
    if (s || IsAbortRetriesError(s.error()) || i == retries) return s;
    if (delay > Duration::zero()) sleep(delay);
    delay = MinDuration(delay * 2, maximumDelay);
  }
  return {};
}

}  // namespace commons::jobutil
