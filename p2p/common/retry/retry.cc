#include "p2p/common/retry/retry.h"

#include <algorithm>
#include <thread>

namespace p2p::common::retry {

commons::Error NewAbortRetriesError(std::string msg) {
  return commons::Error(kAbortRetries, std::move(msg));
}

bool IsAbortRetriesError(const commons::Error& err) { return &err.kind() == &kAbortRetries; }

commons::Duration MinDuration(commons::Duration a, commons::Duration b) { return std::min(a, b); }

void SleepOnSystemClock(commons::Duration d) { std::this_thread::sleep_for(d); }

commons::Status Retry(const commons::Context& /*ctx*/, int retries, commons::Duration errorDelay,
                      commons::Duration maximumDelay,
                      const std::function<commons::Status()>& attempt, const Sleeper& sleep) {
  commons::Duration delay = errorDelay;
  for (int i = 1; i <= retries; ++i) {
    commons::Status s = attempt();
    if (s || IsAbortRetriesError(s.error()) || i == retries) return s;
    if (delay > commons::Duration::zero()) sleep(delay);
    delay = MinDuration(delay * 2, maximumDelay);
  }
  return {};
}

}  // namespace p2p::common::retry
