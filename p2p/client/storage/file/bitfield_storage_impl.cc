#include "p2p/client/storage/file/bitfield_storage_impl.h"

#include <filesystem>
#include <limits>
#include <mutex>
#include <utility>

#include "commons/base/format.h"
#include "commons/utils/osutil/fd.h"
#include "p2p/client/storage/file/checksums.h"
#include "p2p/common/sanitize_wrapper/sanitize_wrapper.h"

namespace p2p::client::storage::file {

namespace {

std::optional<file::FileState> CopyOf(const FileStatePtr& record) {
  if (!record) return std::nullopt;
  return *record;
}

}  // namespace

BitfieldStorageServicePtr NewBitfieldStorageService(const commons::Context& ctx,
                                                    config::ServicePtr configService,
                                                    const common::LoggerBearer& bearer) {
  auto store = std::make_shared<BitfieldStorageServiceImpl>(std::move(configService),
                                                            bearer.GetLogger("bitfield_storage"));
  store->Start(ctx);
  return store;
}

BitfieldStorageServiceImpl::BitfieldStorageServiceImpl(config::ServicePtr configService,
                                                       commons::log::LoggerPtr logger)
    : configService_(std::move(configService)),
      logger_(std::move(logger)),
      stateFilePath_(configService_->GetConfig()->GetStateFilePath()) {}

void BitfieldStorageServiceImpl::Start(const commons::Context& ctx) {
  auto records = ReadStateFile(stateFilePath_);
  if (!records) {
    logger_->Panicfc(ctx, "Could not refresh state from state file. %+v", records.error());
    // A logger without the panic level must not let the peer run on an empty store.
    throw commons::PanicError(
        commons::Sprintf("Could not refresh state from state file. %+v", records.error()));
  }
  const config::ClientConfigPtr cfg = configService_->GetConfig();
  cache_ = std::make_unique<LruSizeCache>(
      logger_, cfg->GetMaximumFilesToKeep(), cfg->GetMaximumMBToKeep(),
      [this](const FileStatePtr& evicted, const std::vector<FileStatePtr>& remaining) {
        OnEvicted(evicted, remaining);
      });
  {
    std::unique_lock lock(lock_);
    BatchLocked(ctx, [&] {
      for (file::FileState& record : *records) {
        std::string name = record.Filename;
        cache_->Set(name, std::make_shared<const file::FileState>(std::move(record)));
      }
    });
  }

  std::weak_ptr<BitfieldStorageServiceImpl> weak = weak_from_this();
  configService_->RegisterUpdateListener(
      std::string(kLruCacheListener),
      [weak](const config::SnapshotPtr&, const config::SnapshotPtr& updated) {
        if (auto self = weak.lock()) self->OnLruCacheUpdate(updated);
      },
      {[](const config::ClientConfig& c) -> config::ExtractedValue {
         return c.GetMaximumFilesToKeep();
       },
       [](const config::ClientConfig& c) -> config::ExtractedValue {
         return c.GetMaximumMBToKeep();
       }});
  StartPruning();
}

template <class Fn>
void BitfieldStorageServiceImpl::BatchLocked(const commons::Context& ctx, Fn&& fn) {
  batching_ = true;
  evictedInBatch_ = false;
  fn();
  batching_ = false;
  if (!evictedInBatch_) return;
  if (auto st = SaveLocked(); !st) {
    logger_->Errorfc(ctx, "Could not save state to state file %s: %+v", stateFilePath_, st.error());
  }
}

void BitfieldStorageServiceImpl::OnLruCacheUpdate(const config::SnapshotPtr& updated) {
  const commons::Context ctx = commons::Context::Background();
  const config::ClientConfigPtr& cfg = updated->GetConfig();
  {
    std::unique_lock lock(lock_);
    // Rebuilt from the records in memory: what changed since the last save stays.
    BatchLocked(
        ctx, [&] { cache_->Reconfigure(cfg->GetMaximumFilesToKeep(), cfg->GetMaximumMBToKeep()); });
    if (auto st = SaveLocked(); !st) {
      logger_->Errorfc(ctx, "Could not save state to state file %s: %+v", stateFilePath_,
                       st.error());
    }
  }
  StartPruning();
}

void BitfieldStorageServiceImpl::StartPruning() {
  // One waiting pruning covers every request made before it starts.
  if (pruneQueued_.exchange(true)) return;
  pruner_.Submit([this] {
    pruneQueued_.store(false);
    cache_->PruneCache(lock_);
  });
}

void BitfieldStorageServiceImpl::OnEvicted(const FileStatePtr& evicted,
                                           const std::vector<FileStatePtr>& remaining) {
  const commons::Context ctx = commons::Context::Background();
  const std::string& path = evicted->FilePath;
  if (!path.empty()) {
    std::error_code ec;
    const bool removed = std::filesystem::remove(path, ec);
    if (ec) {
      logger_->Warningfc(ctx, "Cleanup: could not remove file %s with path %s: %+v",
                         evicted->Filename, path,
                         commons::osutil::SysError("remove", path, ec.value()));
    } else if (removed) {
      logger_->Debugfc(ctx, "Removed file from fs %s", path);
    }
  }
  if (batching_) {
    evictedInBatch_ = true;
    return;
  }
  if (auto st = writer_.Save(stateFilePath_, remaining); !st) {
    logger_->Errorfc(ctx, "Could not save state to state file %s: %+v", stateFilePath_, st.error());
  }
}

commons::Status BitfieldStorageServiceImpl::SaveLocked() {
  return writer_.Save(stateFilePath_, cache_->Ordered());
}

commons::Status BitfieldStorageServiceImpl::ErrorDownloading(const commons::Context&,
                                                             const std::string& name) {
  std::unique_lock lock(lock_);
  FileStatePtr record = cache_->Get(name);
  if (!record) return {};
  auto failed = std::make_shared<file::FileState>(*record);
  failed->Status = FileStatus::kFileStatusError;
  cache_->Set(name, std::move(failed));
  // Saved like every other change: a failed download must stay evictable after a restart.
  return SaveLocked();
}

bool BitfieldStorageServiceImpl::FileFinished(const commons::Context&, const std::string& name) {
  std::shared_lock lock(lock_);
  FileStatePtr record = cache_->Get(name);
  return record && record->Status == FileStatus::kFileStatusFinished;
}

commons::Result<file::FileState> BitfieldStorageServiceImpl::FileState(const commons::Context& ctx,
                                                                       const std::string& name,
                                                                       const std::string& path) {
  {
    std::shared_lock lock(lock_);
    FileStatePtr record = cache_->Get(name);
    if (record && !record->Bitfield.empty()) return *record;
  }
  return RecalculateFileState(ctx, name, path);
}

commons::Result<std::optional<file::FileState>> BitfieldStorageServiceImpl::FileStateIfExist(
    const commons::Context&, const std::string& name) {
  std::shared_lock lock(lock_);
  return CopyOf(cache_->Get(name));
}

std::pair<std::string, std::optional<file::FileState>>
BitfieldStorageServiceImpl::FileStateIfExistByFilePath(const commons::Context&,
                                                       const std::string& path) {
  std::shared_lock lock(lock_);
  for (const auto& [name, record] : cache_->FullData()) {
    if (record->FilePath == path) return {name, *record};
  }
  return {};
}

commons::Status BitfieldStorageServiceImpl::FinishDownloading(const commons::Context&,
                                                              const std::string& name,
                                                              const std::string& path,
                                                              std::span<const uint8_t> checksum,
                                                              int64_t size) {
  {
    std::unique_lock lock(lock_);
    FileStatePtr record = cache_->Get(name);
    if (!record) return {};
    auto finished = std::make_shared<file::FileState>(*record);
    finished->Status = FileStatus::kFileStatusFinished;
    finished->Checksum.assign(checksum.begin(), checksum.end());
    finished->Size = size;
    finished->FilePath = path;
    cache_->Set(name, std::move(finished));
    if (auto st = SaveLocked(); !st) return st;
  }
  StartPruning();
  return {};
}

std::pair<std::vector<std::string>, std::vector<std::string>>
BitfieldStorageServiceImpl::KnownFiles(const commons::Context&) {
  std::shared_lock lock(lock_);
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& [name, record] : cache_->FullData()) {
    out.first.push_back(name);
    out.second.push_back(record->FilePath);
  }
  return out;
}

commons::Result<file::FileState> BitfieldStorageServiceImpl::RecalculateFileState(
    const commons::Context& ctx, const std::string& name, const std::string& path) {
  auto record = std::make_shared<file::FileState>();
  record->Filename = name;
  record->FilePath = common::sanitize_wrapper::Path(path);
  if (IsDownloadingPath(record->FilePath)) {
    record->Status = FileStatus::kFileStatusDownloading;
  } else {
    // Hashing is the one long operation: no lock while it runs.
    auto sums = CalcChecksums(ctx, record->FilePath);
    if (!sums) return commons::Unexpected(sums.error());
    auto bitfield =
        common::pieces::FullBitfieldForSize(sums->Size, std::numeric_limits<int>::max());
    if (!bitfield) return commons::Unexpected(bitfield.error());
    record->Status = FileStatus::kFileStatusFinished;
    record->Checksum = std::move(sums->Checksum);
    record->Size = sums->Size;
    record->Bitfield = std::move(*bitfield);
    record->Pieces = std::move(sums->Pieces);
  }
  std::unique_lock lock(lock_);
  cache_->Set(name, record);
  if (auto st = SaveLocked(); !st) return commons::Unexpected(st.error());
  return *record;
}

commons::Status BitfieldStorageServiceImpl::RemoveFileState(const commons::Context&,
                                                            const std::string& name) {
  std::unique_lock lock(lock_);
  cache_->Remove(name);  // the eviction callback deletes the file and saves
  return {};
}

commons::Status BitfieldStorageServiceImpl::SavePieceAvailable(const commons::Context&,
                                                               const std::string& name,
                                                               const std::string& path,
                                                               int64_t size, int index,
                                                               std::span<const char> bytes) {
  auto pieces = common::pieces::CountPiecesIn(size);
  if (!pieces) return commons::Unexpected(pieces.error());
  if (index < 0 || index >= *pieces) {
    return commons::Unexpected(commons::Errorf(
        commons::kinds::kInvalidArgument, "piece %d is outside %s of %d bytes", index, name, size));
  }
  std::unique_lock lock(lock_);
  FileStatePtr existing = cache_->Get(name);
  std::shared_ptr<file::FileState> record;
  if (existing) {
    record = std::make_shared<file::FileState>(*existing);
  } else {
    record = std::make_shared<file::FileState>();
    record->Status = FileStatus::kFileStatusDownloading;
    record->FilePath = common::sanitize_wrapper::Path(path);
  }
  record->Pieces[index] = common::pieces::NewMetaPiece(bytes);
  if (auto st = common::pieces::IncreaseBitfieldIfNeeded(record->Bitfield, index, *pieces); !st) {
    return st;
  }
  common::pieces::SetBitInByte(record->Bitfield, index);
  record->Size = size;
  cache_->Set(name, std::move(record));
  return SaveLocked();
}

}  // namespace p2p::client::storage::file
