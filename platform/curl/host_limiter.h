// A counting semaphore per host, for clients that cap their connections to one server: at most
// `limit` slots taken at once for each key (scheme, host and port, Origin::Key); a request beyond
// it waits until a slot comes back or its context ends. A slot stays taken until its HostSlot is
// destroyed, which the reply body does when it is closed (Send's `hold`).
//
// Thread safety: Acquire and the release of slots may happen on any threads at once.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "commons/base/context.h"
#include "commons/base/error.h"

namespace platform::curl {

class HostLimiter;

// One taken slot; an empty slot (no limiter) holds nothing.
class HostSlot {
 public:
  HostSlot() = default;
  HostSlot(std::shared_ptr<HostLimiter> limiter, std::string key)
      : limiter_(std::move(limiter)), key_(std::move(key)) {}
  HostSlot(HostSlot&& other) noexcept = default;
  HostSlot& operator=(HostSlot&& other) noexcept {
    if (this != &other) {
      Release();
      limiter_ = std::move(other.limiter_);
      key_ = std::move(other.key_);
    }
    return *this;
  }
  HostSlot(const HostSlot&) = delete;
  HostSlot& operator=(const HostSlot&) = delete;
  ~HostSlot() { Release(); }

  void Release();

 private:
  std::shared_ptr<HostLimiter> limiter_;
  std::string key_;
};

class HostLimiter : public std::enable_shared_from_this<HostLimiter> {
 public:
  // limit > 0.
  explicit HostLimiter(int limit) : limit_(limit) {}

  // Waits for a free slot of the key; fails with the context's error once it ends.
  commons::Result<HostSlot> Acquire(const commons::Context& ctx, const std::string& key);
  // Slots of the key taken now.
  int InUse(const std::string& key);

 private:
  friend class HostSlot;
  void Release(const std::string& key);

  const int limit_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::map<std::string, int> in_use_;
};

}  // namespace platform::curl
