// A hash map for many tasks at once: the registry's peers, tracker nodes, report queue and path
// checksums. Keys spread over shards, each under its own reader/writer lock, so lookups of
// different peers do not contend and heartbeats never wait for one global lock.
//
// Every operation is safe from any task. Range takes each shard's values under that shard's read
// lock and calls the function after releasing it, so the function may use this map (and take any
// lock) freely; an entry is seen at most once, and an entry stored or deleted while Range runs may
// or may not be seen. Clear empties every shard in one step: it holds all shard locks at once (in
// shard order; no other operation holds two), so no operation sees a half-emptied map.
//
// V is copied out of the map (Load, Range): make it a shared pointer or a small value.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace p2p::tracker::service::peer {

template <class V, size_t Shards = 32>
class ConcurrentMap {
 public:
  static constexpr size_t kShards = Shards;

  std::optional<V> Load(const std::string& key) const {
    const Shard& s = shardOf(key);
    std::shared_lock lock(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end()) return std::nullopt;
    return it->second;
  }

  void Store(const std::string& key, V value) {
    Shard& s = shardOf(key);
    std::unique_lock lock(s.mu);
    s.items.insert_or_assign(key, std::move(value));
  }

  // The value already there, or `value` once stored; `stored` tells which.
  V LoadOrStore(const std::string& key, V value, bool* stored = nullptr) {
    Shard& s = shardOf(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.items.try_emplace(key, std::move(value));
    if (stored != nullptr) *stored = inserted;
    return it->second;
  }

  // Stores `value` unless the key already holds an equal one; true when it stored.
  bool StoreIfDifferent(const std::string& key, const V& value) {
    Shard& s = shardOf(key);
    {
      std::shared_lock lock(s.mu);
      auto it = s.items.find(key);
      if (it != s.items.end() && it->second == value) return false;
    }
    std::unique_lock lock(s.mu);
    s.items.insert_or_assign(key, value);
    return true;
  }

  // Removes the key and hands back what it held, in one step.
  std::optional<V> LoadAndDelete(const std::string& key) {
    Shard& s = shardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.items.erase(it);
    return out;
  }

  void Delete(const std::string& key) {
    Shard& s = shardOf(key);
    std::unique_lock lock(s.mu);
    s.items.erase(key);
  }

  // `fn(key, value)`; false stops the walk.
  void Range(const std::function<bool(const std::string&, const V&)>& fn) const {
    std::vector<std::pair<std::string, V>> batch;
    for (const Shard& s : shards_) {
      batch.clear();
      {
        std::shared_lock lock(s.mu);
        batch.reserve(s.items.size());
        for (const auto& item : s.items) batch.emplace_back(item.first, item.second);
      }
      for (const auto& [key, value] : batch) {
        if (!fn(key, value)) return;
      }
    }
  }

  // The shard (below kShards) that holds the key.
  static size_t ShardIndexOf(const std::string& key) {
    return std::hash<std::string>{}(key) % Shards;
  }

  // The values of shard `shard` (below kShards) into `out`, replacing what it held, in the order
  // Range visits them: the shards in turn give Range's order.
  void ShardValues(size_t shard, std::vector<V>& out) const {
    const Shard& s = shards_[shard];
    out.clear();
    std::shared_lock lock(s.mu);
    out.reserve(s.items.size());
    for (const auto& item : s.items) out.push_back(item.second);
  }

  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.items.size();
    }
    return n;
  }

  void Clear() {
    std::array<std::unique_lock<std::shared_mutex>, Shards> locks;
    for (size_t i = 0; i < Shards; ++i) locks[i] = std::unique_lock(shards_[i].mu);
    for (Shard& s : shards_) s.items.clear();
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V> items;
  };

  Shard& shardOf(const std::string& key) { return shards_[ShardIndexOf(key)]; }
  const Shard& shardOf(const std::string& key) const { return shards_[ShardIndexOf(key)]; }

  std::array<Shard, Shards> shards_;
};

}  // namespace p2p::tracker::service::peer
