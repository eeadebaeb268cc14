// The disk half of the tracker's piece cache: pieces that the memory cache evicted, one file per
// piece in one folder, kept in an LRU of piecesDiskCacheSize items that expire
// piecesDiskCacheExpiryMins after their first write. A piece found on disk is handed to the
// promoter, which puts it back into the memory cache; its file stays.
//
//   auto disk = NewPromotingLruCache(ctx, config, bearer, promoter);
//   disk->Store(ctx, key, bytes);             // a failure only makes later lookups miss
//   auto [entry, found] = disk->Promote(ctx, key);
//
// Locks: one mutex over the LRU and one reader/writer lock per item, held for writing while the
// item's file is written or deleted and for reading while it is read. Eviction deletes the file
// under the LRU's mutex and so waits for the item's readers; a reader never waits for that mutex
// while it holds an item lock.
//
// Disk failures (folder, write, read, delete) are logged and make the cache miss; nothing here
// fails a request. Nothing survives a restart: the constructor removes the piece files that an
// earlier run left, and only those.
//
// Thread safety: every operation may be called from any number of tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/common/logging/logging.h"
#include "p2p/tracker/config/tracker_config.h"
#include "tarvoskit/lru/lru.h"

namespace p2p::tracker::provider {

// One 2 MiB piece in the memory cache. Its creator holds `lock` for writing until `content` is in
// place; everyone else reads `content` under `lock` held for reading. Empty content means not
// filled (a failed read left it, or the piece lies past the end of the file).
struct ContentCacheEntry {
  std::shared_mutex lock;
  std::string content;
};
using ContentCacheEntryPtr = std::shared_ptr<ContentCacheEntry>;

// Puts a piece read from disk into the memory cache under the key; gives the new entry, unlocked.
using Promoter = std::function<ContentCacheEntryPtr(const std::string& key, std::string bytes)>;

class PromotingLruCache {
 public:
  virtual ~PromotingLruCache() = default;
  // The promoted entry of a live item whose file could be read; found is false otherwise (a
  // missing, expired or unreadable item).
  virtual std::pair<ContentCacheEntryPtr, bool> Promote(const commons::Context& ctx,
                                                        const std::string& key) = 0;
  // Writes the piece's file; an item that is already there keeps its first-write time.
  virtual commons::Status Store(const commons::Context& ctx, const std::string& key,
                                std::string_view bytes) = 0;
};
using PromotingLruCachePtr = std::shared_ptr<PromotingLruCache>;

struct PromotingLruCacheOptions {
  // The clock of the items' expiry; the steady clock when empty.
  tarvoskit::lru::NowFunc now;
};

// Size, folder and expiry from the configuration (a negative size counts as 0: every Store is
// dropped and every Promote misses); the logger "disk_cache" from the bearer.
PromotingLruCachePtr NewPromotingLruCache(const commons::Context& ctx,
                                          const config::TrackerConfig& config,
                                          const p2p::common::LoggerBearer& bearer,
                                          Promoter promote, PromotingLruCacheOptions options = {});

// "%s|%s|%d|%d": the file checksum in lower-case hexadecimal, the repository path, the piece's
// start and start + 2 MiB (also for a shorter last piece).
std::string ContentKey(std::string_view checksumHex, std::string_view path, int64_t start);

// The file name of a key: "/" replaced by "-". A name longer than a file name may be has the
// SHA-256 of the path (in hexadecimal) in the path's field instead, so that it keeps the
// four-field form.
std::string DiskFileName(std::string_view key);

// Whether a file name has the form of DiskFileName: four fields separated by "|", the last two
// decimal numbers.
bool IsPieceFileName(std::string_view name);

}  // namespace p2p::tracker::provider
