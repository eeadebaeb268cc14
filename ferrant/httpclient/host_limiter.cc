#include "ferrant/httpclient/host_limiter.h"

namespace ferrant::httpclient::internal {

void HostSlot::Release() {
  if (limiter_) {
    limiter_->Release(key_);
    limiter_.reset();
  }
}

HostSlot HostLimiter::Acquire(const std::string& key) {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return in_use_[key] < limit_; });
  ++in_use_[key];
  return HostSlot(shared_from_this(), key);
}

int HostLimiter::InUse(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = in_use_.find(key);
  return it == in_use_.end() ? 0 : it->second;
}

void HostLimiter::Release(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = in_use_.find(key);
    if (it != in_use_.end() && --it->second <= 0) in_use_.erase(it);
  }
  // Waiters of several keys share the condition, so each checks its own.
  freed_.notify_all();
}

}  // namespace ferrant::httpclient::internal
