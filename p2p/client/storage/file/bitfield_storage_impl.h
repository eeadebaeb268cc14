// The one implementation of BitfieldStorageService (bitfield_storage.h).
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "commons/base/worker_pool.h"
#include "commons/log/logger.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/client/storage/file/lru_size_cache.h"
#include "p2p/client/storage/file/state_file.h"

namespace p2p::client::storage::file {

// The listener that follows the two limits.
inline constexpr std::string_view kLruCacheListener = "lruCacheMaxFilesAndMB";

class BitfieldStorageServiceImpl final
    : public BitfieldStorageService,
      public std::enable_shared_from_this<BitfieldStorageServiceImpl> {
 public:
  BitfieldStorageServiceImpl(config::ServicePtr configService, commons::log::LoggerPtr logger);
  ~BitfieldStorageServiceImpl() override = default;

  // Loads the state file, registers the listener and starts a pruning; panics when the file
  // cannot be loaded. Called once, right after construction.
  void Start(const commons::Context& ctx);

  commons::Status ErrorDownloading(const commons::Context& ctx, const std::string& name) override;
  bool FileFinished(const commons::Context& ctx, const std::string& name) override;
  commons::Result<file::FileState> FileState(const commons::Context& ctx, const std::string& name,
                                             const std::string& path) override;
  commons::Result<std::optional<file::FileState>> FileStateIfExist(
      const commons::Context& ctx, const std::string& name) override;
  std::pair<std::string, std::optional<file::FileState>> FileStateIfExistByFilePath(
      const commons::Context& ctx, const std::string& path) override;
  commons::Status FinishDownloading(const commons::Context& ctx, const std::string& name,
                                    const std::string& path, std::span<const uint8_t> checksum,
                                    int64_t size) override;
  std::pair<std::vector<std::string>, std::vector<std::string>> KnownFiles(
      const commons::Context& ctx) override;
  commons::Result<file::FileState> RecalculateFileState(const commons::Context& ctx,
                                                        const std::string& name,
                                                        const std::string& path) override;
  commons::Status RemoveFileState(const commons::Context& ctx, const std::string& name) override;
  commons::Status SavePieceAvailable(const commons::Context& ctx, const std::string& name,
                                     const std::string& path, int64_t size, int index,
                                     std::span<const char> bytes) override;

 private:
  // Runs under the cache lock, with the store's write lock held by whoever evicts.
  void OnEvicted(const FileStatePtr& evicted, const std::vector<FileStatePtr>& remaining);
  // Every record to the state file; the write lock is held.
  commons::Status SaveLocked();
  // Stores a batch of records (loading, new limits) with one save at the end instead of one per
  // eviction; the write lock is held.
  template <class Fn>
  void BatchLocked(const commons::Context& ctx, Fn&& fn);
  void OnLruCacheUpdate(const config::SnapshotPtr& updated);
  void StartPruning();

  const config::ServicePtr configService_;
  const commons::log::LoggerPtr logger_;
  const std::string stateFilePath_;

  std::shared_mutex lock_;               // the store lock: records and the state file
  std::unique_ptr<LruSizeCache> cache_;  // set by Start, never replaced
  StateFileWriter writer_;
  bool batching_ = false;
  bool evictedInBatch_ = false;

  std::atomic<bool> pruneQueued_{false};
  // Last, so that it is destroyed first: its destructor waits for the pruning it runs.
  commons::WorkerPool pruner_{1};
};

}  // namespace p2p::client::storage::file
