// Runner: a fixed number of workers take tasks from a bounded queue that a producer fills while
// the workers run. With fail-fast, the first failing task cancels the runner.
//
//   auto runner = parallel::NewRunner(12, 1, /*fail_fast=*/true);
//   std::thread producer([&] { for (...) runner->AddTask(...); runner->Done(); });
//   runner->Run();      // returns once Done was called and the queue is empty
//   producer.join();
//   if (!runner->Errors().empty()) ...
//
// - Every AddTask call takes the next task number (from 0), refused calls included.
// - Cancel (once effective, later calls do nothing) drops the tasks waiting in the queue and
//   refuses every later AddTask with -1 and "Runner stopped!"; a producer waiting on the full
//   queue is refused at once. Tasks already running run to their end.
// - A worker whose task fails calls the task's OnErrorFunc, records the error under the task's
//   number and, with fail-fast, cancels the runner and ends. A task that throws fails with
//   ErrorFromCurrentException().
// - Run returns when every worker has ended: after Done once the queue is empty, or when every
//   worker has left through a fail-fast failure. A runner serves one Run.
// Threads: one producer (AddTask, AddTaskWithError, Done), one caller of Run; Cancel from any
// task; Errors after Run has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "commons/base/error.h"

namespace tarvoskit::parallel {

inline const commons::ErrorKind kRunnerStopped{"runner stopped", commons::Code::kCancelled};

// The work of one task, given the number of the worker that runs it (0 to workers-1).
using TaskFunc = std::function<commons::Status(int worker)>;
// Called with the error of the task that failed, on the worker's task.
using OnErrorFunc = std::function<void(const commons::Error& err)>;

// What AddTask gives: the task's number and ok, or -1 and the refusal.
//   auto [num, status] = runner->AddTask(...);
struct AddResult {
  int64_t num;
  commons::Status status;
};

class Runner {
 public:
  virtual ~Runner() = default;

  // Queues a task, waiting while the queue is full. Refused with -1 and "Runner stopped!" once
  // the runner is cancelled, or with a closed-channel error after Done.
  virtual AddResult AddTask(TaskFunc run) = 0;
  virtual AddResult AddTaskWithError(TaskFunc run, OnErrorFunc on_error) = 0;
  // Runs the workers on tasks of their own and waits until they have all ended.
  virtual void Run() = 0;
  // No more tasks come; called once by the producer after its last AddTask.
  virtual void Done() = 0;
  virtual void Cancel() = 0;
  // The errors of the failed tasks by task number.
  virtual std::map<uint32_t, commons::Error> Errors() const = 0;
};

// `workers` below 1 counts as 1; `queue_capacity` 0 makes AddTask wait until a worker takes the
// task.
std::unique_ptr<Runner> NewRunner(int workers, size_t queue_capacity, bool fail_fast);

}  // namespace tarvoskit::parallel
