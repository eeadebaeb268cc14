#include "platform/curl/host_limiter.h"

namespace platform::curl {

void HostSlot::Release() {
  if (limiter_) {
    limiter_->Release(key_);
    limiter_.reset();
  }
}

commons::Result<HostSlot> HostLimiter::Acquire(const commons::Context& ctx,
                                               const std::string& key) {
  // Destroyed after the lock is released: its destructor waits for a running callback, which
  // takes the lock.
  commons::DoneRegistration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    freed_.notify_all();
  });
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return in_use_[key] < limit_ || ctx.Done(); });
  if (in_use_[key] >= limit_) return commons::Unexpected(*ctx.Err());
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

}  // namespace platform::curl
