// The access client's in-memory key/value store with expiry: every entry lives for the store's
// expiry from its last Set (zero: for ever), and an expired entry is absent at once. With a sweep
// interval, expired entries are also dropped from memory, lazily: the first operation after each
// interval removes them all (no thread per store). Clear empties the store.
//
//   ExpiringMap<std::string, Value> cache({.expiry = 1h, .sweep_interval = 1h});
//   cache.Set("sharedConf", value);
//   if (auto v = cache.Get("sharedConf")) ...
//
// A loader that fills the map on a miss takes a Ticket for the key before it loads and stores
// with SetIfCurrent: the answer is dropped when the key was deleted, or the map cleared, since
// the ticket was taken, so an invalidation that arrives during a load is never undone by the
// load's older answer.
//
//   auto ticket = cache.Watch(key);
//   Value v = Load(key);
//   cache.SetIfCurrent(ticket, v);   // false: invalidated meanwhile, v not kept
//
// Thread safety: every operation may be called from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "commons/base/duration.h"
#include "tarvoskit/lru/lru.h"

namespace access_client::utils {

template <class K, class V>
class ExpiringMap {
 public:
  struct Options {
    commons::Duration expiry{0};
    commons::Duration sweep_interval{0};
    // The clock; the steady clock when empty.
    tarvoskit::lru::NowFunc now{};
  };

  explicit ExpiringMap(Options options)
      : sweep_interval_(options.sweep_interval),
        now_(options.now ? std::move(options.now) : tarvoskit::lru::NowFunc([] {
          return std::chrono::steady_clock::now();
        })),
        last_sweep_(now_()) {
    cache_.SetExpiry(options.expiry);
    cache_.SetClock(now_);
  }
  ExpiringMap(const ExpiringMap&) = delete;
  ExpiringMap& operator=(const ExpiringMap&) = delete;

  // A load's claim on one key; it must not outlive its map.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept
        : map_(std::exchange(other.map_, nullptr)),
          key_(std::move(other.key_)),
          clears_(other.clears_),
          deletes_(other.deletes_) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (map_ != nullptr) map_->Release(key_);
    }
    const K& Key() const { return key_; }

   private:
    friend class ExpiringMap;
    Ticket(ExpiringMap* map, K key, uint64_t clears, uint64_t deletes)
        : map_(map), key_(std::move(key)), clears_(clears), deletes_(deletes) {}

    ExpiringMap* map_;
    K key_;
    uint64_t clears_;
    uint64_t deletes_;
  };

  std::optional<V> Get(const K& key) {
    MaybeSweep();
    return cache_.Get(key);
  }
  // Adds or replaces; the entry's lifetime starts now.
  void Set(const K& key, V value) {
    MaybeSweep();
    cache_.Add(key, std::move(value));
  }
  // Deleting or clearing also spoils the tickets taken for the keys removed.
  void Delete(const K& key) {
    std::lock_guard lock(watch_mu_);
    if (auto it = watched_.find(key); it != watched_.end()) ++it->second.deletes;
    cache_.Remove(key);
  }
  void Clear() {
    std::lock_guard lock(watch_mu_);
    ++clears_;
    cache_.Clear();
  }

  // Taken before a load of `key` whose answer is to be stored.
  Ticket Watch(const K& key) {
    std::lock_guard lock(watch_mu_);
    Watched& w = watched_[key];
    ++w.tickets;
    return Ticket(this, key, clears_, w.deletes);
  }
  // Stores like Set unless the ticket's key was deleted or the map cleared since Watch.
  bool SetIfCurrent(const Ticket& ticket, V value) {
    return UpdateIfCurrent(ticket, [&](std::optional<V>) { return std::move(value); });
  }
  // The same for a read-modify-write: `update` gets the entry held (if any) and returns the new
  // value; it runs under the map's lock and must not call back into the map.
  bool UpdateIfCurrent(const Ticket& ticket, const std::function<V(std::optional<V>)>& update) {
    MaybeSweep();
    std::lock_guard lock(watch_mu_);
    auto it = watched_.find(ticket.key_);
    if (ticket.map_ != this || ticket.clears_ != clears_ || it == watched_.end() ||
        it->second.deletes != ticket.deletes_) {
      return false;
    }
    cache_.Add(ticket.key_, update(cache_.Get(ticket.key_)));
    return true;
  }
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

  struct Watched {
    int tickets = 0;
    uint64_t deletes = 0;  // since the first of the tickets held was taken
  };

  void Release(const K& key) {
    std::lock_guard lock(watch_mu_);
    if (auto it = watched_.find(key); it != watched_.end() && --it->second.tickets == 0) {
      watched_.erase(it);
    }
  }

  tarvoskit::lru::Cache<K, V> cache_{0};
  // Orders deletions and clears against the stores of tickets; only keys with a load in flight
  // are watched.
  std::mutex watch_mu_;
  uint64_t clears_ = 0;
  std::unordered_map<K, Watched> watched_;
  const commons::Duration sweep_interval_;
  const tarvoskit::lru::NowFunc now_;
  std::mutex mu_;
  tarvoskit::lru::TimePoint last_sweep_;
};

}  // namespace access_client::utils
