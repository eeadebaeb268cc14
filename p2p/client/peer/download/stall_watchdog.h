// Ends peer calls that make no progress. A peer call has no overall deadline (a piece may take as
// long as the throttle makes it), but a peer that accepts a call and then goes silent must not
// hold its worker for ever: each watched call is cancelled once it has gone `bound` without
// progress. Time that the caller spends paused (waiting in the download throttle) does not count.
//
//   StallWatchdog dog;                               // one for many calls
//   grpc::ClientContext call;
//   auto watch = dog.Watch([&call] { call.TryCancel(); }, timeout);   // before the call starts
//   ... each message: watch->Progress(); around a throttle wait: Pause() / Resume() ...
//   if (watch->Stalled()) ...                        // the call's CANCELLED was ours
//
// Threads: one thread of its own, started with the watchdog, checks the calls a few times per
// bound and runs the cancel functions (which must not wait). Watch, and the operations of a watch,
// are safe from any thread; a watch must end (be destroyed) before its call, and every watch
// before the watchdog.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "commons/base/duration.h"

namespace p2p::client::peer::download {

class StallWatchdog {
 public:
  class CallWatch {
   public:
    ~CallWatch();
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;

    // Something arrived: the bound starts again.
    void Progress();
    // Stops counting until Resume, which starts the bound again.
    void Pause();
    void Resume();
    // Whether the watchdog cancelled the call.
    bool Stalled() const { return stalled_.load(std::memory_order_acquire); }

   private:
    friend class StallWatchdog;
    CallWatch(StallWatchdog& dog, std::function<void()> cancel, commons::Duration bound);
    static int64_t NowNanos();

    StallWatchdog& dog_;
    const std::function<void()> cancel_;
    const commons::Duration bound_;
    std::atomic<int64_t> lastProgress_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> stalled_{false};
  };

  StallWatchdog();
  ~StallWatchdog();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  // Watches a call from now: `cancel` ends it once it stalls. A bound of 0 or less watches
  // nothing.
  std::unique_ptr<CallWatch> Watch(std::function<void()> cancel, commons::Duration bound);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable changed_;
  std::set<CallWatch*> watches_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace p2p::client::peer::download
