// Request context: cancellation, a deadline and request-scoped values, passed by value to every
// blocking call. Contexts form a tree: cancelling a parent cancels its children, never the other
// way round. A Context is an immutable handle; copies share state, and every operation is safe
// from any thread.
//
// Waiters learn of the end through OnDone callbacks, so a blocked channel operation or sleep wakes
// at once. Deadlines are kept by one shared timer thread: a context costs no thread of its own.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/duration.h"
#include "commons/base/error.h"

namespace commons {

using Clock = std::chrono::steady_clock;

// The errors a context ends with.
Error CanceledError();          // "context canceled"
Error DeadlineExceededError();  // "context deadline exceeded"

namespace internal {
struct CancelState;
struct ContextNode;
}  // namespace internal

// Keeps an OnDone callback registered; unregisters it when destroyed. After the destructor
// returns, the callback is not running and will not run.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::shared_ptr<internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  DoneRegistration(DoneRegistration&& o) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  ~DoneRegistration();

 private:
  void Reset();
  std::shared_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never ends, holds no values.
  static Context Background();

  bool Done() const;
  // The reason the context ended (CanceledError or DeadlineExceededError); nothing while it runs.
  std::optional<Error> Err() const;
  // Ok while the context runs, its error once it ended: `if (auto s = ctx.Check(); !s) return s;`
  Status Check() const;
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under the key by this context or the nearest ancestor that has one.
  const std::any* Value(std::string_view key) const;
  // The text stored under the key, empty when there is none or it is not text.
  std::string StringValue(std::string_view key) const;

  // Runs `fn` once when the context ends: at once, on this thread, when it has ended already;
  // otherwise on the thread that ends it. `fn` must not block.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // Sleeps for `d` or until the context ends; returns the context's error if it ended.
  Status SleepFor(Duration d) const;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const internal::ContextNode> node_;
};

// Ends a context made by WithCancel, WithDeadline or WithTimeout; idempotent, callable from any
// thread. Calling it also releases the child's registration with its parent.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The child's deadline is the earlier of its own and its parent's.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithValue(const Context& parent, std::string key, std::any value);
// A context that carries the parent's values but neither its deadline nor its end: for work that
// a caller hands over to finish on its own (a queued report keeps the caller's token).
Context WithoutCancel(const Context& parent);

// The key of the trace id, a text.
inline constexpr std::string_view kTraceIdKey = "traceid";

}  // namespace commons
