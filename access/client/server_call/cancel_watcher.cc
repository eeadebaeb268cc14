#include "access/client/server_call/cancel_watcher.h"

namespace access_client::server_call {

CancelWatcher& CancelWatcher::Get() {
  // Never destroyed: calls may still end while the process exits.
  static CancelWatcher* watcher = new CancelWatcher(std::chrono::milliseconds(20));
  return *watcher;
}

uint64_t CancelWatcher::Add(std::function<bool()> cancelled, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  const uint64_t id = next_id_++;
  calls_.emplace(id, Entry{std::move(cancelled), std::move(cancel)});
  cv_.notify_all();
  return id;
}

CancelWatcher::~CancelWatcher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void CancelWatcher::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  calls_.erase(id);
}

void CancelWatcher::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (calls_.empty()) {
      cv_.wait(lock);
      continue;
    }
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (it->second.cancelled()) {
        it->second.cancel();
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
    cv_.wait_for(lock, interval_);
  }
}

}  // namespace access_client::server_call
