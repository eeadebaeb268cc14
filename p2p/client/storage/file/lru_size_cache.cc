#include "p2p/client/storage/file/lru_size_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "commons/utils/osutil/fd.h"

namespace p2p::client::storage::file {

namespace {

constexpr int64_t kBytesPerMiB = 1048576;

// The file's size in whole MiB, rounded down.
commons::Result<int64_t> SizeInMiB(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return commons::Unexpected(commons::osutil::SysError("lstat", path, errno));
  }
  return static_cast<int64_t>(st.st_size) / kBytesPerMiB;
}

}  // namespace

LruSizeCache::LruSizeCache(commons::log::LoggerPtr logger, int64_t maximumFilesToKeep,
                           int64_t maxFileSizeMB, OnEvicted onEvicted)
    : logger_(std::move(logger)),
      onEvicted_(std::move(onEvicted)),
      toPrune_(NewOrder(maximumFilesToKeep)),
      maxFileSizeMB_(maxFileSizeMB) {}

std::unique_ptr<LruSizeCache::Order> LruSizeCache::NewOrder(int64_t maximumFilesToKeep) {
  // The order's own bound of 0 would mean "no bound".
  const auto capacity = static_cast<size_t>(std::max<int64_t>(maximumFilesToKeep, 1));
  return tarvoskit::lru::New<std::string, bool>(
      capacity, tarvoskit::lru::WithOnEvicted([this](const std::string& name, bool) {
        evicted_.push_back(name);  // cacheLock_ is held by whoever changed the order
      }));
}

LruSizeCache::Records LruSizeCache::FullData() {
  std::lock_guard lock(cacheLock_);
  return fullCache_;
}

FileStatePtr LruSizeCache::Get(const std::string& name) {
  std::lock_guard lock(cacheLock_);
  auto it = fullCache_.find(name);
  if (it == fullCache_.end()) return nullptr;
  toPrune_->Get(name);
  return it->second;
}

void LruSizeCache::PruneCache(std::shared_mutex& storeLock) {
  std::lock_guard prune(pruneLock_);
  const commons::Context ctx = commons::Context::Background();
  for (;;) {
    const Records records = FullData();
    if (records.empty()) return;
    int64_t total = 0;
    for (const auto& [name, record] : records) {
      if (IsProtected(*record)) continue;
      auto mib = SizeInMiB(record->FilePath);
      if (!mib) {
        logger_->Warningfc(ctx, "Could not retrieve file %s size for cache cleanup: %+v",
                           record->FilePath, mib.error());
        continue;
      }
      total += *mib;  // whole MiB per file, so no sum comes near the 64-bit range
    }
    int64_t limit = 0;
    {
      std::lock_guard lock(cacheLock_);
      limit = maxFileSizeMB_;
    }
    if (total <= limit) return;
    logger_->Debugfc(ctx, "Total file size is %d while limit is %d. Removing oldest file", total,
                     limit);
    std::unique_lock store(storeLock);
    std::lock_guard lock(cacheLock_);
    if (total <= maxFileSizeMB_) return;  // the limit was raised meanwhile
    const size_t before = fullCache_.size();
    toPrune_->RemoveOldest();
    DrainEvictedLocked();
    if (fullCache_.size() == before) {
      logger_->Warningfc(ctx,
                         "Could not clean entry while running a cleanup on the state file cache");
      return;
    }
  }
}

void LruSizeCache::Remove(const std::string& name) {
  std::lock_guard lock(cacheLock_);
  if (fullCache_.count(name) == 0) return;
  toPrune_->Take(name);
  EvictLocked(name);
}

void LruSizeCache::Set(const std::string& name, FileStatePtr record) {
  if (record->Filename != name) {
    auto named = std::make_shared<FileState>(*record);
    named->Filename = name;
    record = std::move(named);
  }
  std::lock_guard lock(cacheLock_);
  const bool prunable = !IsProtected(*record);
  fullCache_[name] = std::move(record);
  if (prunable) {
    toPrune_->Add(name, true);
    DrainEvictedLocked();
  } else {
    toPrune_->Take(name);
  }
}

size_t LruSizeCache::Length() {
  std::lock_guard lock(cacheLock_);
  return fullCache_.size();
}

std::vector<FileStatePtr> LruSizeCache::Ordered() {
  std::lock_guard lock(cacheLock_);
  return OrderedLocked();
}

void LruSizeCache::Reconfigure(int64_t maximumFilesToKeep, int64_t maxFileSizeMB) {
  std::lock_guard lock(cacheLock_);
  maxFileSizeMB_ = maxFileSizeMB;
  // The whole new order first, so that the callback sees every record that stays.
  std::unique_ptr<Order> next = NewOrder(maximumFilesToKeep);
  for (const std::string& name : toPrune_->Keys()) next->Add(name, true);
  toPrune_ = std::move(next);
  DrainEvictedLocked();
}

std::vector<FileStatePtr> LruSizeCache::OrderedLocked() {
  std::vector<FileStatePtr> out;
  out.reserve(fullCache_.size());
  for (const auto& [name, record] : fullCache_) {
    if (IsProtected(*record)) out.push_back(record);
  }
  for (const std::string& name : toPrune_->Keys()) {
    if (auto it = fullCache_.find(name); it != fullCache_.end()) out.push_back(it->second);
  }
  return out;
}

void LruSizeCache::DrainEvictedLocked() {
  std::vector<std::string> names;
  names.swap(evicted_);
  for (const std::string& name : names) EvictLocked(name);  // least recently used first
}

void LruSizeCache::EvictLocked(const std::string& name) {
  auto it = fullCache_.find(name);
  if (it == fullCache_.end()) return;
  FileStatePtr record = std::move(it->second);
  fullCache_.erase(it);
  onEvicted_(record, OrderedLocked());
}

}  // namespace p2p::client::storage::file
