#include "commons/utils/jobutil/jobutil.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "commons/base/channel.h"
#include "commons/base/format.h"
#include "commons/base/task_group.h"

namespace commons::jobutil {

Error NonRetryableError(const Error& cause) { return Error(kNonRetryable, cause.message(), cause); }

namespace internal {

Status DoWithContext(const Context& ctx, ErasedFunc op) {
  // Room for the one outcome, so the task never blocks once nobody waits.
  Channel<Status> outcome(1);
  SpawnDetached([outcome, ctx, op = std::move(op)] {
    Status s;
    try {
      s = op(ctx);
    } catch (...) {
      s = Unexpected(ErrorFromCurrentException());
    }
    (void)outcome.TrySend(std::move(s));
  });
  auto received = outcome.Recv(ctx);
  if (!received) return Unexpected(received.error());
  return *received;
}

Status RetryWithContext(const Context& ctx, log::TraceLoggerPtr logger, std::string name,
                        Duration waitOnFailure, ErasedFunc op) {
  struct LastError {
    std::mutex mu;
    std::optional<Error> err;
  };
  auto last = std::make_shared<LastError>();

  Status outcome = DoWithContext(ctx, [=](const Context& c) -> Status {
    for (int attempt = 1;; ++attempt) {
      if (auto err = c.Err()) return Unexpected(*err);
      logger->Tracefc(c, "[%s] running retry attempt #%d", name, attempt);
      Status s = op(c);
      if (s) {
        logger->Tracefc(c, "[%s] finished successfully at retry attempt #%d", name, attempt);
        return {};
      }
      if (auto fatal = s.error().Find(kNonRetryable)) {
        logger->Tracefc(c, "[%s] operation attempt #%d failed with fatal error. current error: %s",
                        name, attempt, s.error());
        return Unexpected(fatal->cause().value_or(*fatal));
      }
      logger->Tracefc(c, "[%s] operation attempt #%d failed. retrying in %s. current error: %s",
                      name, attempt, waitOnFailure, s.error());
      {
        std::lock_guard lock(last->mu);
        last->err = s.error();
      }
      std::this_thread::sleep_for(waitOnFailure);
    }
  });
  if (outcome) return {};
  std::lock_guard lock(last->mu);
  if (!last->err) return outcome;
  return Unexpected(Errorf("%v. last error: %w", outcome.error(), *last->err));
}

}  // namespace internal

Status SleepWithContext(const Context& ctx, Duration total, Duration interval) {
  if (interval < std::chrono::milliseconds(10)) {
    log::DefaultLogger()->Fatalfc(ctx, "invalid interval: %v; must be at least 10ms", interval);
  }
  const auto start = Clock::now();
  for (;;) {
    auto elapsed = Clock::now() - start;
    if (elapsed >= total) return {};
    auto step = std::min<Duration>(interval, total - elapsed);
    if (step > Duration::zero()) std::this_thread::sleep_for(step);
    if (auto err = ctx.Err()) return Unexpected(*err);
  }
}

}  // namespace commons::jobutil
