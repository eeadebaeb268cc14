#include "p2p/tracker/provider/piece_retriever_consumer.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commons/base/channel.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/io/reader.h"
#include "p2p/tracker/provider/promoting_lru_cache.h"

namespace p2p::tracker::provider {
namespace {

using p2p::common::pieces::BlobPart;
using p2p::common::pieces::FileInfoLockHandle;
using p2p::common::pieces::FileInfoPtr;
using p2p::common::pieces::kPieceSize;
using p2p::common::pieces::MetaPiece;
using p2p::common::pieces::PieceProcessor;
using p2p::common::pieces::PieceRetriever;
using p2p::common::pieces::ReadCloserPtr;

struct InfoCacheEntry {
  // Held while the file's information is computed.
  FileInfoLockHandle lock = std::make_shared<std::mutex>();
  // Written and read under `lock`.
  FileInfoPtr fileInfo;
};
using InfoCacheEntryPtr = std::shared_ptr<InfoCacheEntry>;

// An evicted memory entry on its way to disk.
struct DiskJob {
  std::string key;
  ContentCacheEntryPtr entry;
};

// Entries of loadOrStoreEntryInCache: a hit is one entry, locked for reading (for writing when
// asked); a miss is one entry per piece of the window, each locked for writing.
struct Loaded {
  std::vector<ContentCacheEntryPtr> entries;
  bool hit = false;
};

int64_t NotNegative(commons::log::Logger& logger, const commons::Context& ctx,
                    std::string_view key, int64_t value) {
  if (value >= 0) return value;
  logger.Warningfc(ctx, "%s is negative (%d): that cache is off", key, value);
  return 0;
}

class PieceRetrieverConsumerImpl final : public p2p::common::pieces::TrackerPieceRetrieverConsumer {
 public:
  PieceRetrieverConsumerImpl(const commons::Context& ctx, const config::TrackerConfigPtr& config,
                             const p2p::common::LoggerBearer& bearer,
                             std::shared_ptr<PieceRetriever> retriever, PieceCacheOptions options)
      : pieceRetriever_(std::move(retriever)),
        logger_(bearer.GetLogger("piece_retriever")),
        config_(config),
        diskQueue_(std::max<size_t>(options.diskQueue, 1)) {
    contentSize_ = NotNegative(*logger_, ctx, "piecesInMemoryCacheSize",
                               config->GetInMemoryPiecesCacheSize());
    const int64_t diskSize =
        NotNegative(*logger_, ctx, "piecesDiskCacheSize", config->GetPiecesDiskCacheSize());
    infoSize_ = NotNegative(*logger_, ctx, "fileInfoCacheSize", config->GetFileInfoCacheSize());

    if (contentSize_ > 0) {
      contentCache_ = tarvoskit::lru::New<std::string, ContentCacheEntryPtr>(
          static_cast<size_t>(contentSize_),
          tarvoskit::lru::WithOnEvicted(
              [this](const std::string& key, const ContentCacheEntryPtr& entry) {
                if (!diskCache_) return;
                // Under contentCacheLock: never wait for the disk.
                DiskJob job{key, entry};
                (void)diskQueue_.TrySend(job);
              }));
    }
    if (contentSize_ > 0 && diskSize > 0) {
      diskCache_ = NewPromotingLruCache(
          ctx, *config, bearer,
          [this](const std::string& key, std::string bytes) {
            auto entry = std::make_shared<ContentCacheEntry>();
            entry->content = std::move(bytes);
            std::lock_guard contentCacheLock(contentMu_);
            contentCache_->Add(key, entry);
            return entry;
          },
          PromotingLruCacheOptions{.now = std::move(options.now)});
      for (size_t i = 0; i < std::max<size_t>(options.diskWorkers, 1); ++i) {
        diskWorkers_.emplace_back([this] {
          while (auto job = diskQueue_.Recv(commons::Context::Background())) storeInDisk(*job);
        });
      }
    }
    if (infoSize_ > 0) {
      infoCache_ =
          tarvoskit::lru::New<std::string, InfoCacheEntryPtr>(static_cast<size_t>(infoSize_));
    }
  }

  ~PieceRetrieverConsumerImpl() override {
    diskQueue_.Close();
    for (auto& worker : diskWorkers_) worker.join();
  }

  commons::Result<FileInfoPtr> FileInfoByFilename(const commons::Context& ctx,
                                                  std::string_view name) override {
    const std::string path(name);
    if (!infoCache_) return fileInfoByPath(ctx, path);
    InfoCacheEntryPtr entry;
    std::unique_lock<std::mutex> entryLock;
    {
      std::unique_lock infoCacheLock(infoMu_);
      if (std::optional<InfoCacheEntryPtr> found = infoCache_->Get(path)) {
        entry = *found;
        infoCacheLock.unlock();
        // Waits while another task computes it.
        entryLock = std::unique_lock(*entry->lock);
      } else {
        entry = std::make_shared<InfoCacheEntry>();
        entryLock = std::unique_lock(*entry->lock);
        infoCache_->Add(path, entry);
      }
    }
    if (entry->fileInfo) return entry->fileInfo;
    commons::Result<FileInfoPtr> info = fileInfoByPath(ctx, path);
    // A failure leaves the entry empty: the next call asks again.
    if (!info) return info;
    // Under the entry's lock alone: taking the cache's lock here would invert the order of
    // the creation above.
    entry->fileInfo = *info;
    return info;
  }

  FileInfoLockHandle FileInfoLock(const commons::Context&, std::string_view name) override {
    if (!infoCache_) return nullptr;
    std::lock_guard infoCacheLock(infoMu_);
    std::optional<InfoCacheEntryPtr> found = infoCache_->Get(std::string(name));
    return found ? (*found)->lock : nullptr;
  }

  commons::Result<std::string> GetBinaryPartsByPathOrChecksum(
      const commons::Context& ctx, std::span<const uint8_t> checksum, std::string_view name,
      std::span<const BlobPart> parts) override {
    const std::string hex = commons::crypto::primitives::HexEncode(
        std::string_view(reinterpret_cast<const char*>(checksum.data()), checksum.size()));
    if (parts.size() == 1) {
      if (auto cached = readPartWithCache(ctx, hex, name, parts[0].Start, parts[0].End)) {
        return std::move(*cached);
      }
    }
    return readMultipleParts(ctx, hex, name, parts);
  }

 private:
  commons::Result<FileInfoPtr> fileInfoByPath(const commons::Context& ctx,
                                              const std::string& path) {
    commons::Result<FileInfoPtr> info =
        pieceRetriever_->FileInfoByPath(ctx, path, generateProcessPiece(ctx, path));
    if (info && *info == nullptr) {
      return commons::Unexpected(commons::Errorf("no file information for %s", path));
    }
    return info;
  }

  // Fills the memory cache while it has room; once it is full, displaces at most a quarter of it.
  PieceProcessor generateProcessPiece(const commons::Context& ctx, const std::string& path) {
    if (!contentCache_) return {};
    return [this, &ctx, path, counter = int64_t{0}](std::span<const uint8_t> fileChecksum,
                                                    int pieceNumber, const MetaPiece&,
                                                    std::string&& pieceBytes) mutable {
      size_t held = 0;
      {
        std::lock_guard contentCacheLock(contentMu_);
        held = contentCache_->Len();
      }
      if (held >= static_cast<size_t>(contentSize_) &&
          counter >= contentSize_ / kContentCacheEntriesPartOfMaxEntries) {
        return;
      }
      ++counter;
      const std::string hex = commons::crypto::primitives::HexEncode(std::string_view(
          reinterpret_cast<const char*>(fileChecksum.data()), fileChecksum.size()));
      Loaded loaded = loadOrStoreEntryInCache(ctx, hex, path,
                                              static_cast<int64_t>(pieceNumber) * kPieceSize,
                                              kPieceSize, /*forWrite=*/true);
      std::vector<std::string> bytes;
      bytes.push_back(std::move(pieceBytes));
      storeContentInCache(loaded.entries, std::move(bytes));
    };
  }

  Loaded loadOrStoreEntryInCache(const commons::Context& ctx, const std::string& hex,
                                 std::string_view path, int64_t start, int64_t windowSize,
                                 bool forWrite) {
    const std::string key = ContentKey(hex, path, start);
    std::optional<ContentCacheEntryPtr> found;
    {
      std::lock_guard contentCacheLock(contentMu_);
      found = contentCache_->Get(key);
    }
    if (found) {
      ContentCacheEntry& entry = **found;
      if (forWrite) {
        entry.lock.lock();
      } else {
        entry.lock.lock_shared();
      }
      if (!entry.content.empty()) {
        logger_->Tracefc(ctx, "Found in cache for %s from %d to %d with size %d", path, start,
                         start + kPieceSize, entry.content.size());
        return {{*found}, true};
      }
      // Left empty by a failed read: fall through to the disk or a new read.
      if (forWrite) {
        entry.lock.unlock();
      } else {
        entry.lock.unlock_shared();
      }
    }
    // A piece that is about to be replaced is not worth reading from disk.
    if (!forWrite && diskCache_) {
      auto [promoted, onDisk] = diskCache_->Promote(ctx, key);
      if (onDisk) {
        promoted->lock.lock_shared();
        if (!promoted->content.empty()) return {{promoted}, true};
        promoted->lock.unlock_shared();
      }
    }
    Loaded loaded;
    std::lock_guard contentCacheLock(contentMu_);
    const int64_t pieceNumber = start / kPieceSize;
    if (pieceNumber % 10 == 0) {
      logger_->Debugfc(ctx, "Store in cache for %s from %d to %d (calculated piece number %d)",
                       path, start, start + windowSize, pieceNumber);
    }
    for (int64_t at = start; at < start + windowSize; at += kPieceSize) {
      auto entry = std::make_shared<ContentCacheEntry>();
      entry->lock.lock();  // fresh: never waits
      contentCache_->Add(ContentKey(hex, path, at), entry);
      loaded.entries.push_back(std::move(entry));
    }
    return loaded;
  }

  // Gives each entry its piece and releases it.
  static void storeContentInCache(const std::vector<ContentCacheEntryPtr>& entries,
                                  std::vector<std::string> pieces) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i < pieces.size() && !pieces[i].empty()) entries[i]->content = std::move(pieces[i]);
      entries[i]->lock.unlock();
    }
  }

  static void releaseEntries(const std::vector<ContentCacheEntryPtr>& entries) {
    for (const auto& entry : entries) entry->lock.unlock();
  }

  std::optional<commons::Result<std::string>> readPartWithCache(const commons::Context& ctx,
                                                                const std::string& hex,
                                                                std::string_view path,
                                                                int64_t start, int64_t end) {
    if (!contentCache_ || start < 0 || end <= start || end - start > kPieceSize ||
        start % kPieceSize != 0) {
      return std::nullopt;
    }
    const size_t wanted = static_cast<size_t>(end - start);
    Loaded loaded = loadOrStoreEntryInCache(ctx, hex, path, start, kReadPartWindowSize, false);
    if (loaded.hit) {
      ContentCacheEntry& entry = *loaded.entries[0];
      std::string bytes = entry.content.substr(0, wanted);
      entry.lock.unlock_shared();
      return bytes;
    }
    logger_->Debugfc(ctx, "Fetching from depotry for %s from %d to %d", path, start,
                     start + kReadPartWindowSize);
    commons::Result<std::vector<std::string>> window = readWindow(ctx, hex, path, start);
    if (!window) {
      // Left empty: later requests for these pieces read them anew.
      releaseEntries(loaded.entries);
      return commons::Result<std::string>(commons::Unexpected(window.error()));
    }
    // The cache keeps the window; the caller gets its own copy of the first piece, and only of
    // the bytes asked for.
    std::string first;
    if (!window->empty()) first = window->front().substr(0, wanted);
    storeContentInCache(loaded.entries, std::move(*window));
    return first;
  }

  // The window's pieces, each read straight into a buffer of its own: no piece keeps the others'
  // bytes alive.
  commons::Result<std::vector<std::string>> readWindow(const commons::Context& ctx,
                                                       const std::string& hex,
                                                       std::string_view path, int64_t start) {
    const BlobPart window{start, start + kReadPartWindowSize};
    commons::Result<ReadCloserPtr> stream =
        pieceRetriever_->GetBinaryPartsByPathOrChecksum(ctx, hex, path, {&window, 1});
    if (!stream) return commons::Unexpected(stream.error());
    std::vector<std::string> pieces;
    for (int64_t at = start; at < window.End; at += kPieceSize) {
      std::string piece(static_cast<size_t>(kPieceSize), '\0');
      commons::Result<size_t> n = commons::io::ReadFull(**stream, piece);
      if (!n) {
        (void)(*stream)->Close();
        return commons::Unexpected(n.error());
      }
      piece.resize(*n);
      if (piece.empty()) break;
      pieces.push_back(std::move(piece));
      if (*n < static_cast<size_t>(kPieceSize)) break;
    }
    if (commons::Status closed = (*stream)->Close(); !closed) {
      return commons::Unexpected(closed.error());
    }
    return pieces;
  }

  commons::Result<std::string> readMultipleParts(const commons::Context& ctx,
                                                 const std::string& hex, std::string_view path,
                                                 std::span<const BlobPart> parts) {
    commons::Result<ReadCloserPtr> stream =
        pieceRetriever_->GetBinaryPartsByPathOrChecksum(ctx, hex, path, parts);
    if (!stream) return commons::Unexpected(stream.error());
    commons::Result<std::string> bytes = commons::io::ReadAll(**stream);
    commons::Status closed = (*stream)->Close();
    if (!bytes) return bytes;
    if (!closed) return commons::Unexpected(closed.error());
    return bytes;
  }

  void storeInDisk(const DiskJob& job) {
    // Waits for an entry that is still being filled.
    std::shared_lock entryLock(job.entry->lock);
    if (job.entry->content.empty()) return;
    const commons::Context& bg = commons::Context::Background();
    if (commons::Status s = diskCache_->Store(bg, job.key, job.entry->content); !s) {
      logger_->Errorfc(bg, "Failed to store in disk %+v", s.error());
    }
  }

  const std::shared_ptr<PieceRetriever> pieceRetriever_;
  const commons::log::LoggerPtr logger_;
  const config::TrackerConfigPtr config_;
  int64_t contentSize_ = 0;
  int64_t infoSize_ = 0;

  std::mutex infoMu_;  // infoCacheLock
  std::unique_ptr<tarvoskit::lru::Cache<std::string, InfoCacheEntryPtr>> infoCache_;

  std::mutex contentMu_;  // contentCacheLock, shared with the promoter
  std::unique_ptr<tarvoskit::lru::Cache<std::string, ContentCacheEntryPtr>> contentCache_;

  PromotingLruCachePtr diskCache_;
  commons::Channel<DiskJob> diskQueue_;
  std::vector<std::thread> diskWorkers_;
};

}  // namespace

std::shared_ptr<p2p::common::pieces::TrackerPieceRetrieverConsumer> NewPieceRetrieverConsumer(
    const commons::Context& ctx, config::TrackerConfigPtr config,
    const p2p::common::LoggerBearer& bearer, std::shared_ptr<PieceRetriever> retriever,
    PieceCacheOptions options) {
  return std::make_shared<PieceRetrieverConsumerImpl>(ctx, config, bearer, std::move(retriever),
                                                      std::move(options));
}

}  // namespace p2p::tracker::provider
