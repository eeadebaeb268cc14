// Bounded retries with a pause that doubles up to a cap, stopped at once by an abort error.
// Safe from any thread. The context is not consulted: a shutdown waits through the pauses, so
// callers keep the attempts and delays small.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"

namespace p2p::common::retry {

// The kind of an error that ends the retries at once; it reaches gRPC callers as UNKNOWN.
inline const commons::ErrorKind kAbortRetries{"abort retries", commons::Code::kUnknown};

// An abort error whose text is `msg` unchanged.
commons::Error NewAbortRetriesError(std::string msg);
// True only when the error itself is an abort error; one that wraps an abort error is not.
bool IsAbortRetriesError(const commons::Error& err);

commons::Duration MinDuration(commons::Duration a, commons::Duration b);

// How a pause is taken; tests pass a fake that records the pauses.
using Sleeper = std::function<void(commons::Duration)>;
void SleepOnSystemClock(commons::Duration d);

// Calls `attempt` up to `retries` times: pauses `errorDelay` after the first failure, then twice
// the previous pause up to `maximumDelay`, with no pause after the last attempt. Returns the
// first success, an abort error at once, or the last error. With `retries` <= 0 nothing is
// called and the result is success.
commons::Status Retry(const commons::Context& ctx, int retries, commons::Duration errorDelay,
                      commons::Duration maximumDelay,
                      const std::function<commons::Status()>& attempt,
                      const Sleeper& sleep = SleepOnSystemClock);

// Retry over an operation that returns a value; with `retries` <= 0 the value is T{}.
template <class F, class R = std::invoke_result_t<F&>, class T = typename R::value_type>
commons::Result<T> RetryWithResult(const commons::Context& ctx, int retries,
                                   commons::Duration errorDelay, commons::Duration maximumDelay,
                                   F&& operation, const Sleeper& sleep = SleepOnSystemClock) {
  T value{};
  commons::Status s = Retry(
      ctx, retries, errorDelay, maximumDelay,
      [&]() -> commons::Status {
        R r = operation();
        if (!r) return commons::Unexpected(std::move(r).error());
        value = std::move(*r);
        return {};
      },
      sleep);
  if (!s) return commons::Unexpected(std::move(s).error());
  return value;
}

}  // namespace p2p::common::retry
