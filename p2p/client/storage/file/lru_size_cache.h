// The records of the file state store, with the eviction order of the ones that may be
// forgotten: complete and failed files (unprotected records, see IsProtected) are evicted least
// recently used first when there are more of them than the count limit, and by PruneCache when
// their files add up to more than the size limit. Downloads in progress are kept whatever the
// limits.
//
// Recency: Get of a name and Set of an unprotected record make it the most recently used;
// listings (FullData, Ordered) do not.
//
// Every record that leaves, by a count eviction, a pruning step or Remove, goes to the eviction
// callback, which runs under the cache lock with the records that remain (in the order of
// Ordered) and must not call back into the cache.
//
// Threads: every operation takes the cache lock and may be called from any task. PruneCache runs
// one at a time (the prune lock) and takes the store lock it is given around each eviction step;
// lock order: prune lock, store lock, cache lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "commons/log/logger.h"
#include "p2p/client/storage/file/file_state.h"
#include "tarvoskit/lru/lru.h"

namespace p2p::client::storage::file {

class LruSizeCache {
 public:
  using Records = std::unordered_map<std::string, FileStatePtr>;
  using OnEvicted =
      std::function<void(const FileStatePtr& evicted, const std::vector<FileStatePtr>& remaining)>;

  // Keeps at most `maximumFilesToKeep` unprotected records (at least 1) and prunes them to
  // `maxFileSizeMB` MiB.
  LruSizeCache(commons::log::LoggerPtr logger, int64_t maximumFilesToKeep, int64_t maxFileSizeMB,
               OnEvicted onEvicted);

  // Every name with its record; the records are shared, and never change.
  Records FullData();
  // The record of the name, or null; the name becomes the most recently used.
  FileStatePtr Get(const std::string& name);
  // Evicts the least recently used records while the unprotected files' sizes, each counted in
  // whole MiB rounded down (lstat; 0 when unreadable), add up to more than the size limit. Each
  // eviction step runs under `storeLock`, held exclusively; the sizes are read without it.
  void PruneCache(std::shared_mutex& storeLock);
  // Forgets the record through the eviction callback; nothing when the name is unknown.
  void Remove(const std::string& name);
  // Stores the record under `name` (its Filename set to the name), replacing any; may evict the
  // least recently used record when the count limit is passed.
  void Set(const std::string& name, FileStatePtr record);
  size_t Length();
  // Every record: the protected ones first, then the others least recently used first. Storing
  // them with Set in this order rebuilds the same eviction order.
  std::vector<FileStatePtr> Ordered();
  // New limits: the eviction order is rebuilt with the new capacity, in the same order, evicting
  // the least recently used records beyond it.
  void Reconfigure(int64_t maximumFilesToKeep, int64_t maxFileSizeMB);

 private:
  using Order = tarvoskit::lru::Cache<std::string, bool>;

  std::unique_ptr<Order> NewOrder(int64_t maximumFilesToKeep);
  std::vector<FileStatePtr> OrderedLocked();
  // Hands the names the eviction order dropped to the callback.
  void DrainEvictedLocked();
  void EvictLocked(const std::string& name);

  const commons::log::LoggerPtr logger_;
  const OnEvicted onEvicted_;

  std::mutex cacheLock_;
  Records fullCache_;
  std::unique_ptr<Order> toPrune_;
  int64_t maxFileSizeMB_;
  std::vector<std::string> evicted_;  // filled by toPrune_ under its own lock, drained after

  std::mutex pruneLock_;
};

}  // namespace p2p::client::storage::file
