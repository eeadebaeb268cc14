// One process-wide instance of a service, created by its first use and forgotten on a reset (the
// access client's Close, or a test).
//
//   ProcessSlot<Service>& Slot() { static auto* slot = new ProcessSlot<Service>; return *slot; }
//   auto service = Slot().GetOrCreate([&] { return std::make_shared<ServiceImpl>(args); });
//
// Thread safety: every operation may be called from any task; concurrent first uses create one
// instance. `make` runs under the slot's lock and must not use the same slot.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace access_client::utils {

template <class T>
class ProcessSlot {
 public:
  template <class Make>
  std::shared_ptr<T> GetOrCreate(Make&& make) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::forward<Make>(make)();
    return value_;
  }
  // The instance, or null.
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Installs an instance in place of any other.
  void Set(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  void Reset() { Set(nullptr); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace access_client::utils
