// Peer selection: the registry's answer to PeersInfo and MorePeers.
#include "p2p/tracker/service/peer/peer_selection.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "p2p/common/model/snapshot.h"
#include "p2p/common/sanitize_wrapper/sanitize_wrapper.h"
#include "p2p/tracker/service/peer/peer_service_impl.h"
#include "p2p/tracker/service/peer/shared_random.h"

namespace p2p::tracker::service::peer {

using PeerInfoType = tracker_pb::PeerInfo;

namespace {

using p2p::common::model::peer_tracking::ToUnix;

bool selectionIsSeeder(const PeerInfoType& p) {
  return p.peer_type() == PeerInfoType::SEEDER || p.peer_type() == PeerInfoType::TRACKER;
}

std::string selectionHexOf(std::string_view bytes) {
  return commons::crypto::primitives::HexEncode(bytes);
}

}  // namespace

bool HasEnoughPieces(std::span<const uint8_t> bitfield, int64_t percent, int64_t absolute) {
  // 128 bits: a large percent setting times a large bitfield stays exact.
  const __int128 bits = (static_cast<__int128>(bitfield.size()) - 1) * 8;
  const __int128 byPercent = static_cast<__int128>(percent) * bits / 100;
  const __int128 threshold = std::min<__int128>(absolute, byPercent);
  return p2p::common::pieces::CountOneBitsInBytes(bitfield) >= threshold;
}

int64_t TrackerSlots(int64_t nodes, double factor, int64_t seeders) {
  nodes = std::max<int64_t>(nodes, 0);
  seeders = std::max<int64_t>(seeders, 0);
  if (!std::isfinite(factor)) factor = kDefaultExcludeTrackersFactor;
  const double offered = std::floor(std::max(1.0, static_cast<double>(nodes) * factor));
  // Beyond nodes + seeders the answer is all nodes; below it the integer conversion is exact.
  if (offered >= static_cast<double>(nodes) + static_cast<double>(seeders)) return nodes;
  const int64_t slots = static_cast<int64_t>(offered) - seeders;
  return std::clamp<int64_t>(slots, 0, nodes);
}

int64_t MoveSeedersToFirst(google::protobuf::RepeatedPtrField<PeerInfoType>& peers) {
  std::vector<int> positions;
  for (int i = 0; i < peers.size(); ++i) {
    if (selectionIsSeeder(peers[i])) positions.push_back(i);
  }
  for (int k = 0; k < static_cast<int>(positions.size()); ++k) {
    if (peers[k].peer_type() == PeerInfoType::DOWNLOADER) peers.SwapElements(k, positions[k]);
  }
  return static_cast<int64_t>(positions.size());
}

commons::Duration SleepingTime(commons::Duration minimum, commons::Duration maximum, int64_t count,
                               uint64_t draw) {
  const int log2 =
      count >= 1 ? static_cast<int>(std::bit_width(static_cast<uint64_t>(count))) - 1 : 0;
  const __int128 sleep = static_cast<__int128>(draw) * log2 + minimum.count();
  const __int128 cap = static_cast<__int128>(kRatioMaximumTimeToWait) * maximum.count();
  const __int128 chosen = std::max<__int128>(0, std::min(sleep, cap));
  const __int128 largest = std::numeric_limits<int64_t>::max();
  return commons::Duration(static_cast<int64_t>(std::min(chosen, largest)));
}

void SleepOnContext(const commons::Context& ctx, commons::Duration d) { (void)ctx.SleepFor(d); }

int64_t PeerServiceImpl::maximumPeersPerFile() const {
  return std::max<int64_t>(config_->GetMaximumPeersPerFile(), 0);
}

commons::Result<tracker_pb::GetPeersInfoResponse> PeerServiceImpl::GetPeersInfo(
    const commons::Context& ctx, std::string_view peerUrl, std::string_view path,
    std::string_view checksum) {
  return getPeersInfo(ctx, peerUrl, path, checksum, true);
}

commons::Result<std::vector<tracker_pb::PeerInfo>> PeerServiceImpl::GetMorePeers(
    const commons::Context& ctx, std::string_view peerUrl, std::string_view path,
    std::string_view checksum) {
  auto reply = getPeersInfo(ctx, peerUrl, path, checksum, false);
  if (!reply) return commons::Unexpected(reply.error());
  std::vector<tracker_pb::PeerInfo> peers;
  peers.reserve(reply->peers_size());
  for (auto& p : *reply->mutable_peers()) peers.push_back(std::move(p));
  return peers;
}

commons::Result<tracker_pb::GetPeersInfoResponse> PeerServiceImpl::getPeersInfo(
    const commons::Context& ctx, std::string_view peerUrl, std::string_view pathIn,
    std::string_view checksum, bool firstRequest) {
  using SteadyClock = std::chrono::steady_clock;
  const auto start = SteadyClock::now();
  if (auto ok = authClient_->AssertDownloadPathMatchToken(ctx, pathIn); !ok) {
    logger_->Warningfc(ctx, "Failed to get peers info for peer: %v", ok.error());
    return commons::Unexpected(ok.error());
  }
  if (!findPeer(peerUrl)) {  // checkPeerRegistered
    auto err = commons::Errorf("peer %s did not register on this tracker", peerUrl);
    logger_->Warningfc(ctx, "Failed to get peers info for peer: %v", err);
    return commons::Unexpected(std::move(err));
  }
  const auto checked = SteadyClock::now();
  if (firstRequest) slowDownRequests(ctx, pathIn, peerUrl);
  const std::string path = p2p::common::sanitize_wrapper::Path(pathIn);
  std::string hex = selectionHexOf(checksum);
  logger_->Tracefc(ctx, "Getting peers download info for %s, path %s", peerUrl, path);
  if (hex.empty()) {
    if (auto recorded = filenameToChecksum_.Load(path)) hex = std::move(*recorded);
  }
  const auto slowed = SteadyClock::now();
  auto found = findPeer(peerUrl);
  if (!found) {
    return commons::Unexpected(
        commons::Errorf("illegal state: could not find registered peer %s", peerUrl)
            .WithDetail(commons::CurrentStackTrace()));
  }
  PeerRecord& requester = **found;
  tracker_pb::GetPeersInfoResponse reply =
      toPeersDownloadInfo(ctx, filterPeersGroupsByPriority(requester), path, hex);
  const auto calculated = SteadyClock::now();
  randomizeAndLimit(reply);
  const auto randomized = SteadyClock::now();
  if (!firstRequest) return reply;

  appendTrackerIfContainsFile(ctx, reply, path);
  if (reply.size() > 0) {
    logger_->Tracefc(ctx, "Updating bitfield size for %s of %s to %d", peerUrl, path, reply.size());
    std::lock_guard lock(requester.lock);
    BitfieldEntry& entry = requester.files[path];
    if (entry.filename.empty()) entry.filename = path;
    entry.size = reply.size();
    ++requester.filesRevision;
    listChanged(requester.peerUrl);
  }
  if (logger_->IsDebugEnabled()) {
    int64_t seeders = 0;
    int64_t downloaders = 0;
    int64_t trackers = 0;
    for (const auto& p : reply.peers()) {
      if (p.peer_type() == PeerInfoType::SEEDER) ++seeders;
      if (p.peer_type() == PeerInfoType::DOWNLOADER) ++downloaders;
      if (p.peer_type() == PeerInfoType::TRACKER) ++trackers;
    }
    logger_->Debugfc(ctx,
                     "Peers info request: %d peers (%d seeders, %d downloaders, %d trackers) for "
                     "%s with file checksum %s and size %d (assert: %v; slowdown: %v; calc_info: "
                     "%v; randomize: %v)",
                     reply.peers_size(), seeders, downloaders, trackers, path,
                     selectionHexOf(reply.checksum()), reply.size(), checked - start,
                     slowed - checked, calculated - slowed, randomized - calculated);
  }
  return reply;
}

void PeerServiceImpl::slowDownRequests(const commons::Context& ctx, std::string_view path,
                                       std::string_view peerUrl) {
  // ensureFileIsNotInInitialProcessing: wait while the file's information is first computed.
  if (pieceRetriever_) {
    if (auto lock = pieceRetriever_->FileInfoLock(ctx, path)) {
      lock->lock();
      lock->unlock();
    }
  }
  const commons::Duration minimum = config_->GetRateLimitSleepMinimum();
  const commons::Duration maximum = config_->GetRateLimitSleepMaximum();
  if (!(minimum < maximum)) return;
  bool alreadySlowed = false;
  const int64_t count = calculatePeersInWindow(peerUrl, alreadySlowed);
  if (alreadySlowed) {
    logger_->Debugfc(ctx, "Didn't slow down peers in range: %d, slow down in range %v", count,
                     true);
    return;
  }
  if (count >= maximumPeersPerFile() / kRatioMaximumPeersToRange) {
    // getRandomSleepingTime; both settings are positive, so the range fits.
    const uint64_t range = static_cast<uint64_t>(maximum.count() - minimum.count());
    const commons::Duration sleep = SleepingTime(minimum, maximum, count, SharedRandomBelow(range));
    logger_->Debugfc(ctx, "Slowing down peer %s by %v", peerUrl, sleep);
    sleeper_(ctx, sleep);
    return;
  }
  logger_->Debugfc(ctx, "Didn't slow down peers in range: %d, slow down in range %v", count, false);
}

int64_t PeerServiceImpl::calculatePeersInWindow(std::string_view peerUrl, bool& alreadySlowed) {
  const commons::Duration window = config_->GetRateLimitSleepRangeDuration();
  int64_t count = 0;
  std::lock_guard registry(peersLock_);
  peers_.Range([&](const std::string&, const PeerRecordPtr& p) {
    std::lock_guard lock(p->lock);
    const TimePoint now = clock_();
    const bool inWindow = p->lastPeerInfoRequest && *p->lastPeerInfoRequest + window > now;
    if (p->peerUrl == peerUrl) {
      alreadySlowed = inWindow;
      p->lastPeerInfoRequest = now;
      ++count;
    } else if (inWindow) {
      ++count;
    }
    return true;
  });
  return count;
}

std::vector<PeerRecordPtr> PeerServiceImpl::filterPeersGroupsByPriority(
    PeerRecord& requester) const {
  std::string group;
  std::string parentGroup;
  {
    std::lock_guard lock(requester.lock);
    group = requester.group;
    parentGroup = requester.parentGroup;
  }
  std::vector<PeerRecordPtr> own;
  std::vector<PeerRecordPtr> parent;
  peers_.Range([&](const std::string&, const PeerRecordPtr& p) {
    if (p->peerUrl == requester.peerUrl) return true;
    std::lock_guard lock(p->lock);
    if (p->group == group) own.push_back(p);
    if (p->group == parentGroup) parent.push_back(p);
    return true;
  });
  return own.empty() ? parent : own;
}

tracker_pb::GetPeersInfoResponse PeerServiceImpl::toPeersDownloadInfo(
    const commons::Context& ctx, const std::vector<PeerRecordPtr>& candidates,
    const std::string& path, const std::string& checksumHex) const {
  tracker_pb::GetPeersInfoResponse reply;
  const TimePoint now = clock_();
  const int64_t percent = config_->GetMinimalPiecesToUsePeerPercent();
  const int64_t absolute = config_->GetMinimalPiecesToUsePeerAbsolute();
  for (const PeerRecordPtr& p : candidates) {
    std::lock_guard lock(p->lock);
    if (!isAvailable(p->lastSeen, now)) {
      logger_->Tracefc(ctx, "Peer %s last seen at %v and therefore is not available", p->peerUrl,
                       ToUnix(p->lastSeen));
      continue;
    }
    auto it = p->files.find(path);
    if (it == p->files.end()) continue;
    const BitfieldEntry& entry = it->second;
    PeerInfoType::Type type = PeerInfoType::SEEDER;
    if (!entry.finished) {
      if (!HasEnoughPieces(entry.bitfield, percent, absolute)) continue;
      type = PeerInfoType::DOWNLOADER;
    }
    PeerInfoType* info = reply.add_peers();
    info->set_client_url(p->peerUrl);
    info->set_peer_id(p->peerUrl);
    info->set_bitfield(entry.bitfield.data(), entry.bitfield.size());
    info->set_peer_type(type);
    info->set_last_seen(ToUnix(p->lastSeen));
    reply.set_size(std::max(reply.size(), entry.size));
  }
  if (!checksumHex.empty()) {
    if (auto bytes = commons::crypto::primitives::HexDecode(checksumHex)) {
      reply.set_checksum(std::move(*bytes));
    } else {
      logger_->Debugfc(ctx, "Could not parse checksum hex value (%s) for file %s. Error: %+v",
                       checksumHex, path, bytes.error());
    }
  }
  return reply;
}

void PeerServiceImpl::randomizeAndLimit(tracker_pb::GetPeersInfoResponse& reply) const {
  auto* peers = reply.mutable_peers();
  for (int n = peers->size(); n > 1; --n) {
    peers->SwapElements(n - 1, static_cast<int>(SharedRandomBelow(static_cast<uint64_t>(n))));
  }
  const int64_t keep = std::min<int64_t>(peers->size(), maximumPeersPerFile());
  peers->DeleteSubrange(static_cast<int>(keep), peers->size() - static_cast<int>(keep));
}

std::vector<TrackerNode> PeerServiceImpl::TrackersToRandomList(const commons::Context&) {
  const TimePoint now = clock_();
  const std::string self = config_->GetNodeId();
  std::vector<TrackerNode> nodes;
  trackerPeers_.Range([&](const std::string&, const TrackerPeerRecordPtr& t) {
    if (t->nodeId == self) return true;
    std::lock_guard lock(t->lock);
    if (isAvailable(t->lastSeen, now)) nodes.push_back({t->peerUrl, t->nodeId, t->lastSeen});
    return true;
  });
  SharedShuffle(nodes.begin(), nodes.end());
  nodes.push_back({config_->GetSelfAddress(), self, now});
  return nodes;
}

void PeerServiceImpl::appendTrackerIfContainsFile(const commons::Context& ctx,
                                                  tracker_pb::GetPeersInfoResponse& reply,
                                                  const std::string& path) {
  if (!pieceRetriever_) return;
  auto info = pieceRetriever_->FileInfoByFilename(ctx, path);
  if (!info || *info == nullptr) {
    commons::Error err = info ? commons::Errorf("no file information") : info.error();
    logger_->Debugfc(
        ctx, "File %s not found in Depotry. Ignoring Depotry as a peer. Original error: %+v", path,
        err);
    return;
  }
  const p2p::common::pieces::FileInfo& stored = **info;
  const std::string_view storedChecksum(reinterpret_cast<const char*>(stored.Checksum.data()),
                                        stored.Checksum.size());
  if (!reply.checksum().empty() && reply.checksum() != storedChecksum) {
    logger_->Debugfc(ctx, "Tracker file checksum (%s) is different than requested (%s). Skipping",
                     selectionHexOf(storedChecksum), selectionHexOf(reply.checksum()));
    return;
  }
  if (storedChecksum.empty()) return;
  auto bitfield = p2p::common::pieces::FullBitfieldForSize(stored.Size, kUnknownSizePieceLimit);
  if (!bitfield) {
    logger_->Debugfc(ctx,
                     "File %s not found in Depotry. Ignoring Depotry as a peer. Original "
                     "error: %+v",
                     path, bitfield.error());
    return;
  }
  const int64_t seeders = MoveSeedersToFirst(*reply.mutable_peers());
  includeHaTrackerPeers(ctx, reply, *bitfield, seeders);
  reply.set_checksum(std::string(storedChecksum));
  reply.set_size(stored.Size);
}

void PeerServiceImpl::includeHaTrackerPeers(const commons::Context& ctx,
                                            tracker_pb::GetPeersInfoResponse& reply,
                                            const std::vector<uint8_t>& bitfield, int64_t seeders) {
  const std::vector<TrackerNode> nodes = TrackersToRandomList(ctx);
  const int64_t slots = TrackerSlots(static_cast<int64_t>(nodes.size()),
                                     config_->GetExcludeTrackersFactor(), seeders);
  const TimePoint now = clock_();
  for (int64_t i = 0; i < slots; ++i) {
    const TrackerNode& node = nodes[static_cast<size_t>(i)];
    if (!isAvailable(node.lastSeen, now)) continue;
    PeerInfoType info;
    info.set_client_url(node.address);
    info.set_peer_id(commons::Sprintf("%s@%s", node.address, node.nodeId));
    info.set_bitfield(bitfield.data(), bitfield.size());
    info.set_peer_type(PeerInfoType::TRACKER);
    info.set_last_seen(ToUnix(node.lastSeen));
    appendOrReplacePeerWithTracker(ctx, reply, std::move(info));
  }
}

void PeerServiceImpl::appendOrReplacePeerWithTracker(const commons::Context& ctx,
                                                     tracker_pb::GetPeersInfoResponse& reply,
                                                     tracker_pb::PeerInfo tracker) const {
  if (reply.peers_size() < maximumPeersPerFile()) {
    logger_->Debugfc(ctx, "Appending tracker peer %s", tracker.peer_id());
    *reply.add_peers() = std::move(tracker);
    return;
  }
  // replacePeerWithTracker
  for (auto& p : *reply.mutable_peers()) {
    if (selectionIsSeeder(p)) continue;
    logger_->Debugfc(ctx, "Replacing peer %s, with tracker peer %s", p.peer_id(),
                     tracker.peer_id());
    p = std::move(tracker);
    return;
  }
}

}  // namespace p2p::tracker::service::peer
