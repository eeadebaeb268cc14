#include "commons/base/task_group.h"

#include <cstdio>

namespace commons {

TaskGroup::TaskGroup(const Context& parent, size_t limit) : TaskGroup(WithCancel(parent), limit) {}

TaskGroup::TaskGroup(std::pair<Context, CancelFunc> child, size_t limit)
    : ctx_(std::move(child.first)), cancel_(std::move(child.second)), limit_(limit) {}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(Task task) {
  std::unique_lock lock(mu_);
  if (limit_ > 0) cv_.wait(lock, [&] { return running_ < limit_; });
  ++running_;
  threads_.emplace_back([this, task = std::move(task)] { Run(task); });
}

void TaskGroup::Run(const Task& task) {
  Status status;
  try {
    status = task(ctx_);
  } catch (...) {
    status = Unexpected(ErrorFromCurrentException());
  }
  bool first_failure = false;
  {
    std::lock_guard lock(mu_);
    if (!status && !first_error_) {
      first_error_ = status.error();
      first_failure = true;
    }
    --running_;
  }
  cv_.notify_all();
  if (first_failure) cancel_();
}

Status TaskGroup::Wait() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  cancel_();
  std::lock_guard lock(mu_);
  if (first_error_) return Unexpected(*first_error_);
  return {};
}

void SpawnDetached(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      Error e = ErrorFromCurrentException();
      std::fprintf(stderr, "detached task failed: %s\n", e.message().c_str());
    }
  }).detach();
}

}  // namespace commons
