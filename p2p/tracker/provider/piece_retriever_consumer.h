// The tracker's piece cache over ferrant's blob store: the TrackerPieceRetrieverConsumer that
// piece serving, the peer registry and peer selection read files through.
//
//   auto cache = NewPieceRetrieverConsumer(ctx, config, bearer, blobStore);
//   auto info = cache->FileInfoByFilename(ctx, "repo/a.bin");    // fills the memory cache
//   BlobPart piece{0, kPieceSize};
//   auto bytes = cache->GetBinaryPartsByPathOrChecksum(ctx, (*info)->Checksum, "repo/a.bin",
//                                                      {&piece, 1});
//
// Three caches, each an LRU whose size comes from the configuration (a negative size is taken as
// 0, which turns that cache off, with one warning line at construction):
// - file information by repository path (fileInfoCacheSize). A path keeps the information of its
//   first successful computation while its entry lives; a failed computation is not kept.
// - 2 MiB pieces in memory (piecesInMemoryCacheSize), filled while a file's information is
//   computed (until the cache is full; then at most a quarter of it per file) and by reading 16
//   pieces at once when one aligned piece is missing. Each piece owns its own bytes, so memory
//   stays bounded by the configured count, whatever became of the other pieces of its window.
// - pieces on disk (piecesDiskCacheSize, see promoting_lru_cache.h): the memory cache's evicted
//   pieces, written by a small pool of workers behind a bounded queue. Eviction happens under the
//   memory cache's lock, so a full queue drops the disk copy (a later miss) rather than wait.
// Anything but one range of at most 2 MiB starting on a piece boundary is read from the blob
// store every time.
//
// Locks: no entry lock is awaited while the memory cache's lock is held; a piece's creator holds
// its entry for writing from creation until the bytes are in (or its read failed: the entry is
// then left empty, and readers fall through to the disk or a new read). Blob-store failures are
// returned; disk failures are logged and only make the disk cache miss.
//
// Thread safety: every operation may be called from any number of tasks at once. Destruction
// waits for the disk workers; no call may be running then.
#pragma once

#include <cstddef>
#include <memory>

#include "commons/base/context.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/tracker/config/tracker_config.h"
#include "tarvoskit/lru/lru.h"

namespace p2p::tracker::provider {

// Pieces read at once on a miss: 16 pieces.
inline constexpr int64_t kReadPartWindowSize = 33554432;
// Once the memory cache is full, computing one file's information may displace at most
// 1 / kContentCacheEntriesPartOfMaxEntries of it.
inline constexpr int64_t kContentCacheEntriesPartOfMaxEntries = 4;

struct PieceCacheOptions {
  // The clock of the disk items' expiry; the steady clock when empty.
  tarvoskit::lru::NowFunc now;
  // Tasks that write evicted pieces to disk, and evicted pieces that may wait for them.
  size_t diskWorkers = 2;
  size_t diskQueue = 16;
};

// Takes the loggers "piece_retriever" and "disk_cache" from the bearer; `retriever` must not be
// null.
std::shared_ptr<p2p::common::pieces::TrackerPieceRetrieverConsumer> NewPieceRetrieverConsumer(
    const commons::Context& ctx, config::TrackerConfigPtr config,
    const p2p::common::LoggerBearer& bearer,
    std::shared_ptr<p2p::common::pieces::PieceRetriever> retriever,
    PieceCacheOptions options = {});

}  // namespace p2p::tracker::provider
