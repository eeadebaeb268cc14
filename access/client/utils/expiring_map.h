// The access client's in-memory key/value store with expiry: every entry lives for the store's
// expiry from its last Set (zero: for ever), and an expired entry is absent at once. With a sweep
// interval, expired entries are also dropped from memory, lazily: the first operation after each
// interval removes them all (no thread per store). Clear empties the store.
//
//   ExpiringMap<std::string, Value> cache({.expiry = 1h, .sweep_interval = 1h});
//   cache.Set("sharedConf", value);
//   if (auto v = cache.Get("sharedConf")) ...
//
// Thread safety: every operation may be called from any task.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "commons/base/duration.h"
#include "tarvoskit/lru/lru.h"

namespace access_client::utils {

template <class K, class V>
class ExpiringMap {
 public:
  struct Options {
    commons::Duration expiry{0};
    commons::Duration sweep_interval{0};
    // The clock; the system clock when empty.
    tarvoskit::lru::NowFunc now{};
  };

  explicit ExpiringMap(Options options)
      : sweep_interval_(options.sweep_interval),
        now_(options.now ? std::move(options.now) : tarvoskit::lru::NowFunc([] {
          return std::chrono::system_clock::now();
        })),
        last_sweep_(now_()) {
    cache_.SetExpiry(options.expiry);
    cache_.SetClock(now_);
  }
  ExpiringMap(const ExpiringMap&) = delete;
  ExpiringMap& operator=(const ExpiringMap&) = delete;

  std::optional<V> Get(const K& key) {
    MaybeSweep();
    return cache_.Get(key);
  }
  // Adds or replaces; the entry's lifetime starts now.
  void Set(const K& key, V value) {
    MaybeSweep();
    cache_.Add(key, std::move(value));
  }
  void Delete(const K& key) { cache_.Remove(key); }
  void Clear() { cache_.Clear(); }
  // Entries held in memory, expired ones not swept yet included.
  size_t Len() { return cache_.Len(); }

 private:
  void MaybeSweep() {
    if (sweep_interval_ <= commons::Duration::zero()) return;
    {
      std::lock_guard lock(mu_);
      auto now = now_();
      if (now - last_sweep_ < sweep_interval_) return;
      last_sweep_ = now;
    }
    cache_.RemoveExpired();
  }

  tarvoskit::lru::Cache<K, V> cache_{0};
  const commons::Duration sweep_interval_;
  const tarvoskit::lru::NowFunc now_;
  std::mutex mu_;
  tarvoskit::lru::TimePoint last_sweep_;
};

}  // namespace access_client::utils
