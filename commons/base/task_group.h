// A group of tasks under one child context: the first task error cancels the group's context,
// and Wait returns that first error after every task has ended.
// - An optional limit bounds the tasks running at once; Go() then blocks until a slot is free.
// - Whatever escapes a task is caught at its edge and becomes that task's error; a PanicError
//   keeps the kinds::kPanic kind so the waiter can RethrowIfPanic where the process must end.
// Go() and Wait() are called by the owner's thread; tasks may start further tasks through Go().
// The destructor waits for the tasks still running.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"

namespace commons {

class TaskGroup {
 public:
  using Task = std::function<Status(const Context&)>;

  explicit TaskGroup(const Context& parent, size_t limit = 0);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context the tasks run under; it ends at the first error or when the parent ends.
  const Context& context() const { return ctx_; }

  void Go(Task task);
  // Waits for every task; the first error, if any. The group's context is cancelled afterwards.
  Status Wait();

 private:
  TaskGroup(std::pair<Context, CancelFunc> child, size_t limit);
  void Run(const Task& task);

  Context ctx_;
  CancelFunc cancel_;
  const size_t limit_;

  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  std::optional<Error> first_error_;
  std::vector<std::thread> threads_;
};

// Runs `fn` on a detached thread of its own, for a task that may outlive its starter: whatever
// it touches must be held by shared ownership. An exception that escapes is logged to stderr.
void SpawnDetached(std::function<void()> fn);

}  // namespace commons
