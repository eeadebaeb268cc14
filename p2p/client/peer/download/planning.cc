#include "p2p/client/peer/download/planning.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "commons/base/format.h"
#include "p2p/common/pieces/piece.h"

namespace p2p::client::peer::download {
namespace {

bool BitSet(const std::string& bitfield, size_t piece) {
  return (static_cast<uint8_t>(bitfield[piece / 8]) >> (piece % 8)) & 1;
}

// The highest piece marked in the bitfield, or -1.
int64_t HighestPiece(const std::vector<uint8_t>& bitfield) {
  for (size_t k = bitfield.size(); k-- > 0;) {
    for (int j = 7; j >= 0; --j) {
      if ((bitfield[k] >> j) & 1) return static_cast<int64_t>(k) * 8 + j;
    }
  }
  return -1;
}

bool ServedBy(const BitfieldElement& element, int position) {
  return std::find(element.peers.begin(), element.peers.end(), position) != element.peers.end();
}

}  // namespace

bool BitfieldElementLess(const BitfieldElement& a, const BitfieldElement& b, int64_t window) {
  const int64_t wa = window > 0 ? a.pieceNumber / window : 0;
  const int64_t wb = window > 0 ? b.pieceNumber / window : 0;
  if (wa != wb) return wa < wb;
  if (a.orderKey != b.orderKey) return a.orderKey < b.orderKey;
  return a.pieceNumber < b.pieceNumber;
}

DownloaderTurn TurnAmongDownloaders(const std::vector<PeerInfo>& peers, const std::string& self) {
  std::vector<std::string_view> downloaders{self};
  for (const PeerInfo& peer : peers) {
    if (peer.peer_type() == PeerInfo::DOWNLOADER) downloaders.push_back(peer.client_url());
  }
  std::sort(downloaders.begin(), downloaders.end());
  downloaders.erase(std::unique(downloaders.begin(), downloaders.end()), downloaders.end());
  const auto at = std::lower_bound(downloaders.begin(), downloaders.end(), self);
  return {static_cast<uint64_t>(at - downloaders.begin()), downloaders.size()};
}

void OrderBitfieldElements(BitfieldMap& map, std::mt19937_64& rng, DownloaderTurn turn) {
  auto& elements = map.bitfields;
  // Inside a window the pieces fewest peers serve come first: the seeder's workers spend
  // themselves on pieces nobody else holds, and the pieces other downloaders hold wait at the
  // end of its queue, where their own workers take them first. Among pieces nobody else holds,
  // the downloaders of a file moving through the same window start on different pieces, so that
  // they fetch each piece from the seeder once and trade it, instead of all fetching it.
  const uint64_t count = std::clamp<uint64_t>(turn.count, 1, 0xff);
  const uint64_t rank = turn.rank % count;
  for (BitfieldElement& e : elements) {
    const uint64_t holders = std::min<uint64_t>(e.peers.size(), 0xff);
    const uint64_t later =
        e.peerType == PeerInfo::TRACKER
            ? 0
            : (static_cast<uint64_t>(e.pieceNumber) % count + count - rank) % count;
    e.orderKey = (holders << 56) | (later << 48) | (rng() >> 16);
  }
  const int64_t window = map.streamShuffleWindowSize;
  auto trackers = std::stable_partition(elements.begin(), elements.end(), [](const auto& e) {
    return e.peerType != PeerInfo::TRACKER;
  });
  std::sort(elements.begin(), trackers,
            [window](const auto& a, const auto& b) { return BitfieldElementLess(a, b, window); });
  // Tracker nodes read Depotry's storage: no window helps them, the whole order is random.
  std::sort(trackers, elements.end(),
            [](const auto& a, const auto& b) { return BitfieldElementLess(a, b, 0); });
  const size_t others = static_cast<size_t>(trackers - elements.begin());
  const size_t trackerCount = elements.size() - others;
  if (others == 0 || trackerCount == 0) return;
  std::vector<bool> trackerSlot(elements.size(), false);
  std::fill(trackerSlot.begin(), trackerSlot.begin() + static_cast<ptrdiff_t>(trackerCount), true);
  std::shuffle(trackerSlot.begin(), trackerSlot.end(), rng);
  std::vector<BitfieldElement> merged;
  merged.reserve(elements.size());
  size_t nextOther = 0;
  size_t nextTracker = others;
  for (bool isTracker : trackerSlot) {
    merged.push_back(std::move(elements[isTracker ? nextTracker++ : nextOther++]));
  }
  elements = std::move(merged);
}

bool DownloadPlanning::ShouldSkipPeer(const PeersBlacklist& blacklist, const PeerInfo& peer) const {
  if (peer.client_url() == configService_->GetConfig()->GetSelfGrpcAddress()) return true;
  if (peer.bitfield().empty()) return true;
  auto it = blacklist.find(peer.peer_id());
  return it != blacklist.end() && it->second > 2;
}

std::vector<uint8_t> DownloadPlanning::LocalBitfield(const commons::Context& ctx,
                                                     const std::string& name,
                                                     const std::string& workFile) {
  auto [readCtx, cancel] =
      commons::WithTimeout(ctx, configService_->GetConfig()->GetMaximumCallTimeout());
  auto record = store_.FileState(readCtx, name, workFile);
  cancel();
  if (!record) {
    if (!record.error().Is(commons::kinds::kNotFound)) {
      logger_->Debugfc(ctx, "Could not read existing file %+v", record.error());
    }
    return {};
  }
  const int64_t highest = HighestPiece(record->Bitfield);
  if (highest < 0) return {};
  // A record is only as good as its work file: pieces of a deleted or truncated file would be
  // counted as held by every later download, which would then fail its whole-file check.
  const std::string& path = record->FilePath.empty() ? workFile : record->FilePath;
  int64_t end = (highest + 1) * common::pieces::kPieceSize;
  if (record->Size > highest * common::pieces::kPieceSize) end = std::min(end, record->Size);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size >= end) return std::move(record->Bitfield);
  logger_->Infofc(ctx, "Forgetting the record of %s: its file %s is missing or shorter than %d bytes",
                  name, path, end);
  if (auto removed = store_.RemoveFileState(ctx, name); !removed) {
    logger_->Infofc(ctx, "Could not forget the record of %s: %+v", name, removed.error());
  }
  return {};
}

commons::Result<PlanMap> DownloadPlanning::CalculateBitfieldFullMap(
    const commons::Context& ctx, const std::string& name, const std::string& workFile,
    const std::vector<PeerInfo>& peers, const PeersBlacklist& blacklist) {
  const std::vector<uint8_t> local = LocalBitfield(ctx, name, workFile);
  auto config = configService_->GetConfig();

  PlanMap plan;
  auto& elements = plan.map.bitfields;
  elements.reserve(8);
  plan.map.streamShuffleWindowSize = config->GetStreamShuffleWindowSize();
  std::vector<int> trackers;
  for (size_t i = 0; i < peers.size(); ++i) {
    const PeerInfo& peer = peers[i];
    const int position = static_cast<int>(i);
    if (ShouldSkipPeer(blacklist, peer)) {
      if (i + 1 == peers.size() && plan.accepted.empty()) {
        return commons::Unexpected(commons::Errorf(
            "no peers to download from (file may not exist). Filename: %s", name));
      }
      continue;
    }
    const std::string& bitfield = peer.bitfield();
    const size_t cover = bitfield.size() * 8;
    if (cover > elements.size()) {
      size_t index = elements.size();
      elements.resize(cover);
      for (; index < cover; ++index) {
        elements[index].pieceNumber = static_cast<int64_t>(index);
        elements[index].peerType = peer.peer_type();
      }
    }
    for (size_t piece = 0; piece < cover; ++piece) {
      if (BitSet(bitfield, piece)) elements[piece].peers.push_back(position);
    }
    plan.accepted.push_back(position);
    if (peer.peer_type() == PeerInfo::TRACKER) trackers.push_back(position);
  }

  for (size_t piece = 0; piece < local.size() * 8 && piece < elements.size(); ++piece) {
    if ((local[piece / 8] >> (piece % 8)) & 1) elements[piece].assigned = true;
  }

  const double factor = config->GetExcludeTrackersFactor();
  const auto keep = static_cast<size_t>(std::clamp<double>(
      std::floor(static_cast<double>(trackers.size()) * factor), 0,
      static_cast<double>(trackers.size())));
  auto isTracker = [&](int p) { return std::binary_search(trackers.begin(), trackers.end(), p); };
  if (!trackers.empty()) {
    for (BitfieldElement& e : elements) {
      std::vector<int> ordinary;
      for (int p : e.peers) {
        if (!isTracker(p)) ordinary.push_back(p);
      }
      if (ordinary.empty()) continue;
      ordinary.insert(ordinary.end(), trackers.begin(), trackers.begin() + keep);
      e.peers = std::move(ordinary);
    }
  }

  std::mt19937_64 rng(std::random_device{}());
  OrderBitfieldElements(plan.map, rng, TurnAmongDownloaders(peers, config->GetSelfGrpcAddress()));
  return plan;
}

commons::Result<PieceCounts> CountPiecesToDownload(const BitfieldMap& map, int64_t size) {
  auto total = common::pieces::CountPiecesIn(size);
  if (!total) return commons::Unexpected(total.error());
  PieceCounts counts;
  counts.total = *total;
  for (const BitfieldElement& e : map.bitfields) {
    if (e.pieceNumber >= counts.total) continue;
    if (e.assigned) {
      ++counts.held;
    } else if (!e.peers.empty()) {
      ++counts.downloadable;
    }
  }
  counts.needed = counts.total - counts.held;
  return counts;
}

std::vector<std::vector<int64_t>> FindPiecesNumbersToDownload(BitfieldMap& map,
                                                              const std::vector<int>& accepted,
                                                              MissingPieces& missing) {
  std::vector<std::vector<int64_t>> lists;
  if (!accepted.empty()) lists.resize(static_cast<size_t>(accepted.back()) + 1);
  const size_t count = accepted.size();
  size_t cursor = 0;
  for (BitfieldElement& e : map.bitfields) {
    if (e.assigned) continue;
    missing.Add(e.pieceNumber);
    if (e.peers.empty()) continue;
    for (size_t i = 0; i < count; ++i) {
      const size_t index = (cursor + i) % count;
      const int position = accepted[index];
      if (!ServedBy(e, position)) continue;
      lists[static_cast<size_t>(position)].push_back(e.pieceNumber);
      e.assigned = true;
      cursor = index + 1;
      break;
    }
  }
  return lists;
}

}  // namespace p2p::client::peer::download
