// Bounded retries with a pause that doubles up to a cap, stopped at once by an abort error or by
// the end of the caller's context (a pause under way is cut short); the count-bounded sibling of
// jobutil.h's RetryWithContext. Safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"

namespace commons::jobutil {

// The kind of an error that ends the retries at once; it reaches gRPC callers as UNKNOWN.
inline const ErrorKind kAbortRetries{"abort retries", Code::kUnknown};

// An abort error whose text is `msg` unchanged.
Error NewAbortRetriesError(std::string msg);
// True only when the error itself is an abort error; one that wraps an abort error is not.
bool IsAbortRetriesError(const Error& err);

Duration MinDuration(Duration a, Duration b);

// How a pause is taken: returns the context's error when it ended first. Tests pass a fake that
// records the pauses.
using Sleeper = std::function<Status(const Context&, Duration)>;
// The default: a pause on the steady clock, so a change of the wall clock neither stretches nor
// cuts it short; the end of `ctx` cuts it short.
Status SleepOnSteadyClock(const Context& ctx, Duration d);

// Calls `attempt` up to `retries` times: pauses `errorDelay` after the first failure, then twice
// the previous pause up to `maximumDelay`, with no pause after the last attempt. Returns the
// first success, an abort error at once, or the last error. When `ctx` ends before an attempt or
// during a pause, the result is the context's error and no further attempt is made. With
// `retries` <= 0 nothing is called and the result is success.
Status Retry(const Context& ctx, int retries, Duration errorDelay, Duration maximumDelay,
             const std::function<Status()>& attempt, const Sleeper& sleep = SleepOnSteadyClock);

// Retry over an operation that returns a value; with `retries` <= 0 the value is T{}.
template <class F, class R = std::invoke_result_t<F&>, class T = typename R::value_type>
Result<T> RetryWithResult(const Context& ctx, int retries, Duration errorDelay,
                          Duration maximumDelay, F&& operation,
                          const Sleeper& sleep = SleepOnSteadyClock) {
  T value{};
  Status s = Retry(
      ctx, retries, errorDelay, maximumDelay,
      [&]() -> Status {
        R r = operation();
        if (!r) return Unexpected(std::move(r).error());
        value = std::move(*r);
        return {};
      },
      sleep);
  if (!s) return Unexpected(std::move(s).error());
  return value;
}

}  // namespace commons::jobutil
