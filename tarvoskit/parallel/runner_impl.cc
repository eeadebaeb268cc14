#include "tarvoskit/parallel/runner_impl.h"

#include "commons/base/channel.h"
#include "commons/base/context.h"
#include "commons/base/task_group.h"

namespace tarvoskit::parallel {

using commons::Error;
using commons::Status;
using commons::Unexpected;

namespace {

AddResult Refused(Error err) { return AddResult{-1, Unexpected(std::move(err))}; }

}  // namespace

RunnerImpl::RunnerImpl(int workers, size_t queue_capacity, bool fail_fast)
    : capacity_(queue_capacity), max_parallel_(workers < 1 ? 1 : workers), fail_fast_(fail_fast) {}

AddResult RunnerImpl::AddTask(TaskFunc run) { return AddTaskWithError(std::move(run), nullptr); }

AddResult RunnerImpl::AddTaskWithError(TaskFunc run, OnErrorFunc on_error) {
  uint32_t num = task_count_.fetch_add(1);
  Task task{std::move(run), std::move(on_error), num};
  std::unique_lock lock(mu_);
  if (cancelled_) return Refused(Error(kRunnerStopped, "Runner stopped!"));
  if (closed_) return Refused(commons::ChannelClosedError(true));
  // Without capacity the task is handed over: it waits in the queue until a worker takes it.
  taken_.wait(lock,
              [&] { return cancelled_ || closed_ || capacity_ == 0 || tasks_.size() < capacity_; });
  if (cancelled_) return Refused(Error(kRunnerStopped, "Runner stopped!"));
  if (closed_) return Refused(commons::ChannelClosedError(true));
  uint64_t seq = queued_total_++;
  tasks_.push_back(std::move(task));
  added_.notify_one();
  if (capacity_ == 0) {
    taken_.wait(lock, [&] { return taken_total_ > seq; });
    // A cancel drops the task unseen; the add counts as refused then.
    if (cancelled_ && dropped_from_ <= seq)
      return Refused(Error(kRunnerStopped, "Runner stopped!"));
  }
  return AddResult{num, {}};
}

std::optional<RunnerImpl::Task> RunnerImpl::Take() {
  std::unique_lock lock(mu_);
  added_.wait(lock, [&] { return !tasks_.empty() || closed_; });
  if (tasks_.empty()) return std::nullopt;
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  ++taken_total_;
  taken_.notify_all();
  return task;
}

void RunnerImpl::Work(int worker) {
  while (auto task = Take()) {
    Status st;
    try {
      st = task->run(worker);
    } catch (...) {
      st = Unexpected(commons::ErrorFromCurrentException());
    }
    if (st) continue;
    if (task->on_error) task->on_error(st.error());
    {
      std::lock_guard lock(mu_);
      errors_.insert_or_assign(task->num, st.error());
    }
    if (fail_fast_) {
      Cancel();
      return;
    }
  }
}

void RunnerImpl::Run() {
  commons::TaskGroup workers(commons::Context::Background());
  for (int i = 0; i < max_parallel_; ++i) {
    workers.Go([this, i](const commons::Context&) -> Status {
      Work(i);
      return {};
    });
  }
  (void)workers.Wait();
}

void RunnerImpl::Done() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  added_.notify_all();
  taken_.notify_all();
}

void RunnerImpl::Cancel() {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    dropped_from_ = taken_total_;
    taken_total_ += tasks_.size();
    tasks_.clear();
  }
  taken_.notify_all();
}

std::map<uint32_t, Error> RunnerImpl::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

std::unique_ptr<Runner> NewRunner(int workers, size_t queue_capacity, bool fail_fast) {
  return std::make_unique<RunnerImpl>(workers, queue_capacity, fail_fast);
}

}  // namespace tarvoskit::parallel
