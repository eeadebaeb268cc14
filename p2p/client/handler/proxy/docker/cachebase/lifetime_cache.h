// LifetimeCache: the least-recently-used map behind the docker proxy's three caches.
//
// The capacity is fixed when the cache is built; the lifetime of an entry and the bypass switch
// `skipDockerCache` are read from the current configuration at every lookup, so an operator's
// change applies to entries already held. That is why the map's own expiry stays unset and each
// entry keeps the moment it was stored.
//
// A bypassed lookup takes no lock and touches nothing; stores never look at the switch. What
// happens to a key that is found expired or absent is the caller's choice (MissRule).
//
// Thread safety: every operation holds the wrapper's one lock for its whole run (the map's own
// lock is taken inside it), so a lookup's age check and its reordering, and a batch of stores,
// are each one step for other tasks. Nothing runs under the lock but the map and the clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "commons/base/duration.h"
#include "p2p/client/global/config/service.h"
#include "tarvoskit/lru/lru.h"

namespace p2p::client::handler::proxy::docker::cachebase {

using WallTime = std::chrono::system_clock::time_point;
using WallClock = std::function<WallTime()>;
// The lifetime setting of one cache.
using LifetimeGetter = commons::Duration (p2p::common::config::ClientConfig::*)() const;

// What a lookup does with a key it cannot serve.
enum class MissRule {
  kRemove,  // drop the key, expired or absent
  kKeep,    // leave an expired entry until it is evicted or replaced
};

template <class V>
struct Stamped {
  V value;
  WallTime cachedAt;
};

// A lookup's outcome, with what decided it (for the caches that log it).
template <class V>
struct LookupResult {
  std::optional<V> value;  // set for a live entry only
  commons::Duration lifetime{0};
  WallTime now{};
  WallTime cachedAt{};
};

template <class K, class V, class Hash = std::hash<K>>
class LifetimeCache {
 public:
  // A capacity below 1 holds one entry: the configuration already reads such values as the
  // default, so this only guards a caller that passes one directly.
  LifetimeCache(int64_t capacity, p2p::client::config::ServicePtr cfg, LifetimeGetter lifetime,
                WallClock now = nullptr)
      : cfg_(std::move(cfg)),
        lifetime_(lifetime),
        now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })),
        map_(static_cast<size_t>(capacity < 1 ? 1 : capacity)) {}

  LookupResult<V> Lookup(const K& key, MissRule rule) {
    auto config = cfg_->GetConfig();
    LookupResult<V> result;
    if (config->GetSkipDockerCache()) return result;
    result.lifetime = ((*config).*lifetime_)();
    std::lock_guard lock(mu_);
    result.now = now_();
    std::optional<Stamped<V>> found = map_.Get(key);
    if (found && found->cachedAt + result.lifetime > result.now) {
      result.cachedAt = found->cachedAt;
      result.value = std::move(found->value);
      return result;
    }
    if (found) result.cachedAt = found->cachedAt;
    if (rule == MissRule::kRemove) map_.Remove(key);
    return result;
  }

  void Store(const K& key, V value) {
    std::lock_guard lock(mu_);
    map_.Add(key, Stamped<V>{std::move(value), now_()});
  }

  // Calls fill(store) under the lock, where store(key, value) adds one entry, all stamped with
  // the same moment.
  template <class Fill>
  void StoreAll(Fill&& fill) {
    std::lock_guard lock(mu_);
    const WallTime at = now_();
    fill([&](const K& key, V value) { map_.Add(key, Stamped<V>{std::move(value), at}); });
  }

  // Entries held, expired ones included.
  size_t Len() { return map_.Len(); }

 private:
  const p2p::client::config::ServicePtr cfg_;
  const LifetimeGetter lifetime_;
  const WallClock now_;
  std::mutex mu_;
  tarvoskit::lru::Cache<K, Stamped<V>, Hash> map_;
};

}  // namespace p2p::client::handler::proxy::docker::cachebase
