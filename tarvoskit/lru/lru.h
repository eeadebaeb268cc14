// Cache: a least-recently-used cache with an optional bound on its entries and an optional
// lifetime per entry.
// - Size bounds the entries (0: no bound); adding a new key beyond it evicts the least recently
//   used entry. Get and Add make an entry the most recently used; UpdateElement does not.
// - With an expiry, an entry lives for the expiry counted in whole milliseconds (any remainder
//   dropped) from the last Add of its key; an entry exactly as old as that is still valid.
//   Expiry is lazy: only Get and RemoveExpired drop expired entries, so Len counts expired
//   entries until then.
//   The clock is read only when an expiry is set; it is the steady clock, so a change of the wall
//   clock neither ends nor stretches a lifetime; tests inject it with WithClock.
// - OnEvicted, when set, is called for every entry that leaves through Remove, RemoveOldest,
//   eviction by Add, expiry in Get or Clear (not Take); it runs under the cache's lock and must not
//   call back into the same cache.
// Every operation takes one lock, so one Cache may be used from any number of tasks. All
// operations but Clear and RemoveExpired take constant time.
//
//   auto cache = lru::New<std::string, bool>(10000, lru::WithExpiry(std::chrono::seconds(300)));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commons/base/duration.h"

namespace tarvoskit::lru {

using TimePoint = std::chrono::steady_clock::time_point;
using NowFunc = std::function<TimePoint()>;

template <class K, class V, class Hash = std::hash<K>>
class Cache {
 public:
  using OnEvictedFunc = std::function<void(const K& key, const V& value)>;

  explicit Cache(size_t size) : size_(size) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Settings, meant for the options of New before the cache is shared.
  void SetExpiry(commons::Duration expiry) {
    std::lock_guard lock(mu_);
    expiry_ = expiry;
  }
  void SetClock(NowFunc now) {
    std::lock_guard lock(mu_);
    now_ = std::move(now);
  }
  void SetOnEvicted(OnEvictedFunc fn) {
    std::lock_guard lock(mu_);
    on_evicted_ = std::move(fn);
  }

  // Adds or replaces; a present key moves to the front and its lifetime starts again.
  void Add(const K& key, V value) {
    std::lock_guard lock(mu_);
    int64_t now = NowMillisLocked();
    if (auto it = index_.find(key); it != index_.end()) {
      ll_.splice(ll_.begin(), ll_, it->second);
      it->second->value = std::move(value);
      it->second->time_insert = now;
      return;
    }
    ll_.push_front(Entry{key, std::move(value), now});
    index_.emplace(key, ll_.begin());
    if (size_ != 0 && ll_.size() > size_) RemoveElementLocked(std::prev(ll_.end()));
  }

  // The value of a live entry, which becomes the most recently used; an expired one is removed.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (expiry_ != commons::Duration::zero()) {
      int64_t age = NowMillisLocked() - it->second->time_insert;
      int64_t lifetime = expiry_ / std::chrono::milliseconds(1);
      if (lifetime < age) {
        RemoveElementLocked(it->second);
        return std::nullopt;
      }
    }
    ll_.splice(ll_.begin(), ll_, it->second);
    return it->second->value;
  }

  // Replaces the value of a present key, keeping its place and its lifetime; else does nothing.
  void UpdateElement(const K& key, V value) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) it->second->value = std::move(value);
  }

  void Remove(const K& key) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) RemoveElementLocked(it->second);
  }

  // Removes every expired entry (OnEvicted sees each); without an expiry, nothing. Takes time in
  // proportion to the entries held.
  void RemoveExpired() {
    std::lock_guard lock(mu_);
    if (expiry_ == commons::Duration::zero()) return;
    const int64_t now = NowMillisLocked();
    const int64_t lifetime = expiry_ / std::chrono::milliseconds(1);
    for (auto it = ll_.begin(); it != ll_.end();) {
      auto next = std::next(it);
      if (lifetime < now - it->time_insert) RemoveElementLocked(it);
      it = next;
    }
  }

  // Removes the entry of a present key without calling OnEvicted and returns its value: for an
  // owner that moves an entry out of the cache rather than dropping it.
  std::optional<V> Take(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second->value));
    ll_.erase(it->second);
    index_.erase(it);
    return value;
  }

  // The keys held, least recently used first (expired entries that no Get has seen included).
  // Takes time in proportion to the entries held.
  std::vector<K> Keys() {
    std::lock_guard lock(mu_);
    std::vector<K> keys;
    keys.reserve(ll_.size());
    for (auto it = ll_.rbegin(); it != ll_.rend(); ++it) keys.push_back(it->key);
    return keys;
  }

  // Removes the least recently used entry, if any.
  void RemoveOldest() {
    std::lock_guard lock(mu_);
    if (!ll_.empty()) RemoveElementLocked(std::prev(ll_.end()));
  }

  // Entries held, expired ones that no Get has seen included.
  size_t Len() {
    std::lock_guard lock(mu_);
    return ll_.size();
  }

  void Clear() {
    std::lock_guard lock(mu_);
    if (on_evicted_) {
      for (const auto& e : ll_) on_evicted_(e.key, e.value);
    }
    index_.clear();
    ll_.clear();
  }

 private:
  struct Entry {
    K key;
    V value;
    int64_t time_insert;  // clock milliseconds of the last Add; 0 without expiry
  };
  using List = std::list<Entry>;

  int64_t NowMillisLocked() const {
    if (expiry_ == commons::Duration::zero()) return 0;
    TimePoint now = now_ ? now_() : std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  }

  void RemoveElementLocked(typename List::iterator it) {
    index_.erase(it->key);
    if (on_evicted_) {
      Entry e = std::move(*it);
      ll_.erase(it);
      on_evicted_(e.key, e.value);
      return;
    }
    ll_.erase(it);
  }

  std::mutex mu_;
  const size_t size_;
  commons::Duration expiry_{0};
  NowFunc now_;
  OnEvictedFunc on_evicted_;
  List ll_;  // most recently used first
  std::unordered_map<K, typename List::iterator, Hash> index_;
};

// Options of New, applied in the order given.
struct ExpiryOption {
  commons::Duration expiry;
  template <class C>
  void operator()(C& cache) const {
    cache.SetExpiry(expiry);
  }
};
inline ExpiryOption WithExpiry(commons::Duration expiry) { return {expiry}; }

struct ClockOption {
  NowFunc now;
  template <class C>
  void operator()(C& cache) const {
    cache.SetClock(now);
  }
};
inline ClockOption WithClock(NowFunc now) { return {std::move(now)}; }

template <class F>
struct OnEvictedOption {
  F fn;
  template <class C>
  void operator()(C& cache) const {
    cache.SetOnEvicted(fn);
  }
};
template <class F>
OnEvictedOption<F> WithOnEvicted(F fn) {
  return {std::move(fn)};
}

// An empty cache of `size` entries at most (0: no bound), without expiry until an option sets it.
template <class K, class V, class... Options>
std::unique_ptr<Cache<K, V>> New(size_t size, const Options&... options) {
  auto cache = std::make_unique<Cache<K, V>>(size);
  (options(*cache), ...);
  return cache;
}

}  // namespace tarvoskit::lru
