// Helpers that repeat or wait for work without outliving the caller's context.
// - DoWithContext runs an operation on a task of its own and stops waiting when the context ends;
//   the operation is not stopped and runs on, its result dropped.
// - RetryWithContext repeats an operation with a fixed pause until it succeeds, fails with a
//   NonRetryableError (or an error wrapping one), or the context ends.
// - SleepWithContext waits a total time in steps, returning early once the context has ended.
// The attempt task may outlive the call: the operation, the logger and the per-call state are
// held by shared ownership, so an operation must own (or share) whatever it touches.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"

namespace commons::jobutil {

// The kind of a NonRetryableError: retrying the operation is pointless.
inline const ErrorKind kNonRetryable{"non-retryable", Code::kAborted};

// An error that stops RetryWithContext; its text is its cause's, and the retry returns the cause.
Error NonRetryableError(const Error& cause);

namespace internal {
using ErasedFunc = std::function<Status(const Context&)>;
Status DoWithContext(const Context& ctx, ErasedFunc op);
Status RetryWithContext(const Context& ctx, log::TraceLoggerPtr logger, std::string name,
                        Duration waitOnFailure, ErasedFunc op);

// Adapts an operation returning Result<T> to one returning Status that parks its value.
template <class R, class F>
ErasedFunc Park(F op, std::shared_ptr<std::optional<typename R::value_type>> slot) {
  return [op = std::move(op), slot](const Context& ctx) -> Status {
    R r = op(ctx);
    if (!r) return Unexpected(r.error());
    *slot = std::move(*r);
    return {};
  };
}

template <class F>
using ResultOf = std::invoke_result_t<F&, const Context&>;
}  // namespace internal

// `op` is called as op(ctx) and returns Result<T> (or Status).
template <class F>
internal::ResultOf<F> DoWithContext(const Context& ctx, F op) {
  using R = internal::ResultOf<F>;
  if constexpr (std::is_void_v<typename R::value_type>) {
    return internal::DoWithContext(ctx, std::move(op));
  } else {
    auto slot = std::make_shared<std::optional<typename R::value_type>>();
    Status s = internal::DoWithContext(ctx, internal::Park<R>(std::move(op), slot));
    if (!s) return Unexpected(s.error());
    return std::move(**slot);
  }
}

// `totalRetriesTimeoutCtx` bounds all attempts together; `logger` receives the trace lines.
template <class F>
internal::ResultOf<F> RetryWithContext(const Context& totalRetriesTimeoutCtx,
                                       log::TraceLoggerPtr logger, std::string name,
                                       Duration waitOnFailure, F op) {
  using R = internal::ResultOf<F>;
  if constexpr (std::is_void_v<typename R::value_type>) {
    return internal::RetryWithContext(totalRetriesTimeoutCtx, std::move(logger), std::move(name),
                                      waitOnFailure, std::move(op));
  } else {
    auto slot = std::make_shared<std::optional<typename R::value_type>>();
    Status s =
        internal::RetryWithContext(totalRetriesTimeoutCtx, std::move(logger), std::move(name),
                                   waitOnFailure, internal::Park<R>(std::move(op), slot));
    if (!s) return Unexpected(s.error());
    return std::move(**slot);
  }
}

// `interval` under 10ms is a programming error that stops the process.
Status SleepWithContext(const Context& ctx, Duration total, Duration interval);

}  // namespace commons::jobutil
