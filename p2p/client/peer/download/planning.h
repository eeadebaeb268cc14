// The plan of one download attempt: from the tracker's answer (peers with bitfields) and the
// peer's own partial copy, which pieces are missing, in which order they are fetched and which
// peer fetches which first. Tracker nodes are kept off pieces that ordinary peers hold.
//
//   DownloadPlanning planning(configService, store, logger);
//   auto built = planning.CalculateBitfieldFullMap(ctx, name, workFile, peers, blacklist);
//   PieceCounts counts = *CountPiecesToDownload(built->map, size);
//   MissingPieces missing;
//   auto lists = FindPiecesNumbersToDownload(built->map, built->accepted, missing);
//
// The plan is only a start: the workers may take any missing piece, the first claim wins.
// Threads: a plan is built and read by the download task only; MissingPieces is filled before any
// worker starts and is afterwards only looked up and walked, by any number of workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/common/protocols/peer_tracking.pb.h"

namespace p2p::client::peer::download {

using PeerInfo = com::tarvos::p2p::v1::tracker::PeerInfo;
// Peer id -> critical errors of that peer in this download.
using PeersBlacklist = std::map<std::string, int64_t>;

// One piece index covered by an accepted peer's bitfield.
struct BitfieldElement {
  // The type of the first accepted peer whose bitfield reaches this index.
  PeerInfo::Type peerType = PeerInfo::UNKNOWN;
  int64_t pieceNumber = 0;
  std::vector<int> peers;  // positions in the peer list of the peers that serve the piece
  bool assigned = false;   // held locally, or given to a peer by the assignment
  uint64_t orderKey = 0;   // once per plan: the order inside a window (OrderBitfieldElements)
};

struct BitfieldMap {
  std::vector<BitfieldElement> bitfields;
  int64_t streamShuffleWindowSize = 0;
};

// The order of two elements of ordinary peers: by window (piece ÷ window; one window when the
// size is 0 or less), then by their order key, then by piece number. A strict weak ordering.
bool BitfieldElementLess(const BitfieldElement& a, const BitfieldElement& b, int64_t window);

// This peer's turn among the downloaders of a file: `rank` of `count`, by address.
struct DownloaderTurn {
  uint64_t rank = 0;
  uint64_t count = 1;
};

// The turn of `self` among itself and the peers of the tracker's answer of type DOWNLOADER.
DownloaderTurn TurnAmongDownloaders(const std::vector<PeerInfo>& peers, const std::string& self);

// Orders the elements for fetching: when none is of type TRACKER, window by window and in a
// random order inside each; when all are, in a random order; when both kinds are, the others as
// said and the TRACKER-type ones at random positions among them. Inside a window the pieces
// fewest peers serve come first, and among those the ones of this downloader's turn (piece
// number ≡ rank modulo count). Draws every key from `rng`.
void OrderBitfieldElements(BitfieldMap& map, std::mt19937_64& rng, DownloaderTurn turn = {});

// A piece not held locally; the first worker that claims it fetches it, for the whole batch.
class MissingPieceState {
 public:
  // True for the first caller only.
  bool Claim() { return !assigned_.exchange(true, std::memory_order_acq_rel); }
  bool Assigned() const { return assigned_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> assigned_{false};
};

// Piece number -> its state. Add only while planning; Find and ForEach from any thread after.
class MissingPieces {
 public:
  MissingPieceState& Add(int64_t piece) {
    auto [it, added] = entries_.try_emplace(piece);
    if (added) order_.push_back(piece);
    return it->second;
  }
  // Null for a piece that is not missing.
  MissingPieceState* Find(int64_t piece) {
    auto it = entries_.find(piece);
    return it == entries_.end() ? nullptr : &it->second;
  }
  // In the order of the first Add of each piece: the plan's fetch order. A worker of a peer
  // that holds some of the pieces then takes the ones that the other peers' workers, the
  // seeder's among them, would reach next, so they come from this peer instead.
  void ForEach(const std::function<void(int64_t, MissingPieceState&)>& fn) {
    for (int64_t piece : order_) fn(piece, entries_.find(piece)->second);
  }
  size_t Size() const { return entries_.size(); }

 private:
  std::map<int64_t, MissingPieceState> entries_;
  std::vector<int64_t> order_;
};

struct PlanMap {
  BitfieldMap map;
  std::vector<int> accepted;  // positions of the usable peers, ascending
};

struct PieceCounts {
  int64_t total = 0;         // pieces of the file
  int64_t needed = 0;        // total - held
  int64_t downloadable = 0;  // not held and served by at least one peer
  int64_t held = 0;
};

class DownloadPlanning {
 public:
  DownloadPlanning(config::ServicePtr configService, storage::file::BitfieldStorageService& store,
                   commons::log::LoggerPtr logger)
      : configService_(std::move(configService)), store_(store), logger_(std::move(logger)) {}

  // The map of pieces over the usable peers of `peers` and those peers' positions. The local
  // record of `name` is read within maximumCallTimeoutMillis; a record whose work file is missing
  // or too short for its pieces is forgotten. Every listed peer skipped is an error; an empty
  // list is none (an empty map).
  commons::Result<PlanMap> CalculateBitfieldFullMap(const commons::Context& ctx,
                                                    const std::string& name,
                                                    const std::string& workFile,
                                                    const std::vector<PeerInfo>& peers,
                                                    const PeersBlacklist& blacklist);

  // Whether the peer must not be used: itself, an empty bitfield, more than 2 critical errors.
  bool ShouldSkipPeer(const PeersBlacklist& blacklist, const PeerInfo& peer) const;

 private:
  // The local bitfield of `name`; empty when nothing usable is held.
  std::vector<uint8_t> LocalBitfield(const commons::Context& ctx, const std::string& name,
                                     const std::string& workFile);

  const config::ServicePtr configService_;
  storage::file::BitfieldStorageService& store_;
  const commons::log::LoggerPtr logger_;
};

// Counts over the elements below the file's piece count; those past it are not counted.
commons::Result<PieceCounts> CountPiecesToDownload(const BitfieldMap& map, int64_t size);

// Walks the elements in their order: every piece not held goes into `missing`; one that a peer
// serves goes to the next accepted peer in turn that holds it. Returns the piece lists by
// position, for positions 0 up to the largest accepted one.
std::vector<std::vector<int64_t>> FindPiecesNumbersToDownload(BitfieldMap& map,
                                                              const std::vector<int>& accepted,
                                                              MissingPieces& missing);

}  // namespace p2p::client::peer::download
