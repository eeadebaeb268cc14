// Polls calls that cannot report their own cancellation (the synchronous gRPC server API) and
// ends their contexts once they are cancelled. One thread for the process, started by the first
// watch and asleep while nothing is watched.
//
//   uint64_t id = CancelWatcher::Get().Add([call] { return call->IsCancelled(); }, cancel);
//   ...
//   CancelWatcher::Get().Remove(id);   // after it returns, neither function runs again
//
// Thread safety: every method may be called from any thread. The functions run on the watcher's
// thread under its lock: they must be quick and must not call back into the watcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace access_client::server_call {

class CancelWatcher {
 public:
  // The process's watcher, polling every 20 ms.
  static CancelWatcher& Get();
  // A watcher of its own (tests); destroying it stops its thread.
  explicit CancelWatcher(std::chrono::milliseconds interval) : interval_(interval) {}
  ~CancelWatcher();
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

  // Runs `cancel` once, after `cancelled` first answers true; then forgets the call.
  uint64_t Add(std::function<bool()> cancelled, std::function<void()> cancel);
  void Remove(uint64_t id);

 private:
  struct Entry {
    std::function<bool()> cancelled;
    std::function<void()> cancel;
  };
  void Loop();

  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> calls_;
  uint64_t next_id_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace access_client::server_call
