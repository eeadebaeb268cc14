#include "p2p/client/peer/download/stall_watchdog.h"

#include <algorithm>
#include <utility>

namespace p2p::client::peer::download {

namespace {
// A stalled call is noticed within a quarter of its bound, and never polled more often than this.
constexpr commons::Duration kFinestCheck = std::chrono::milliseconds(10);
constexpr commons::Duration kCoarsestCheck = std::chrono::seconds(1);
}  // namespace

StallWatchdog::CallWatch::CallWatch(StallWatchdog& dog, std::function<void()> cancel,
                                    commons::Duration bound)
    : dog_(dog), cancel_(std::move(cancel)), bound_(bound), lastProgress_(NowNanos()) {}

StallWatchdog::CallWatch::~CallWatch() {
  std::lock_guard lock(dog_.mu_);
  dog_.watches_.erase(this);
}

int64_t StallWatchdog::CallWatch::NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void StallWatchdog::CallWatch::Progress() {
  lastProgress_.store(NowNanos(), std::memory_order_release);
}

void StallWatchdog::CallWatch::Pause() { paused_.store(true, std::memory_order_release); }

void StallWatchdog::CallWatch::Resume() {
  Progress();
  paused_.store(false, std::memory_order_release);
}

StallWatchdog::StallWatchdog() : thread_([this] { Run(); }) {}

StallWatchdog::~StallWatchdog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::unique_ptr<StallWatchdog::CallWatch> StallWatchdog::Watch(std::function<void()> cancel,
                                                               commons::Duration bound) {
  std::unique_ptr<CallWatch> watch(new CallWatch(*this, std::move(cancel), bound));
  if (bound <= commons::Duration::zero()) return watch;
  {
    std::lock_guard lock(mu_);
    watches_.insert(watch.get());
  }
  changed_.notify_all();
  return watch;
}

void StallWatchdog::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (watches_.empty()) {
      changed_.wait(lock, [&] { return stopping_ || !watches_.empty(); });
      continue;
    }
    commons::Duration step = kCoarsestCheck;
    const int64_t now = CallWatch::NowNanos();
    for (CallWatch* w : watches_) {
      step = std::min(step, std::max(kFinestCheck, w->bound_ / 4));
      if (w->paused_.load(std::memory_order_acquire) || w->Stalled()) continue;
      const int64_t idle = now - w->lastProgress_.load(std::memory_order_acquire);
      if (idle >= w->bound_.count()) {
        w->stalled_.store(true, std::memory_order_release);
        // The call lives until its watch has left the set.
        w->cancel_();
      }
    }
    changed_.wait_for(lock, step);
  }
}

}  // namespace p2p::client::peer::download
