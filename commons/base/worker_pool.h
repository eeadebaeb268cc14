// A fixed set of worker threads that run submitted tasks in no particular order: for short
// fire-and-forget work that must not cost a thread per task (change-event callbacks, say).
//
//   static WorkerPool& pool = *new WorkerPool(4);  // lives for the process
//   pool.Submit([event] { consumer(event); });
//
// The queue is unbounded: Submit never blocks. A task that throws is caught at the worker's edge
// and logged to stderr. The destructor runs what is queued, then joins the workers; it must not
// run on one of them.
//
// Thread safety: Submit may be called from any thread, also from a running task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace commons {

class WorkerPool {
 public:
  // `workers` below 1 counts as 1.
  explicit WorkerPool(size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace commons
