#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "tarvoskit/parallel/runner.h"

namespace tarvoskit::parallel {

class RunnerImpl : public Runner {
 public:
  RunnerImpl(int workers, size_t queue_capacity, bool fail_fast);

  AddResult AddTask(TaskFunc run) override;
  AddResult AddTaskWithError(TaskFunc run, OnErrorFunc on_error) override;
  void Run() override;
  void Done() override;
  void Cancel() override;
  std::map<uint32_t, commons::Error> Errors() const override;

 private:
  struct Task {
    TaskFunc run;
    OnErrorFunc on_error;
    uint32_t num;
  };

  // The next task, waiting for one; nothing once the queue is closed and empty.
  std::optional<Task> Take();
  void Work(int worker);

  // The queue of waiting tasks. It is a queue of its own rather than a channel so that a cancel
  // empties it and refuses every later add under one lock: no add can slip in after the drain.
  mutable std::mutex mu_;
  std::condition_variable taken_;  // room in the queue, a task taken, or the runner cancelled
  std::condition_variable added_;  // a task queued, or the queue closed
  std::deque<Task> tasks_;
  const size_t capacity_;
  uint64_t queued_total_ = 0;  // tasks ever queued; the sequence of the next one
  uint64_t taken_total_ = 0;   // tasks ever taken or dropped, in queue order
  uint64_t dropped_from_ = 0;  // with cancelled_: the sequence of the first task dropped
  bool closed_ = false;
  bool cancelled_ = false;
  std::map<uint32_t, commons::Error> errors_;

  std::atomic<uint32_t> task_count_{0};
  const int max_parallel_;
  const bool fail_fast_;
};

}  // namespace tarvoskit::parallel
