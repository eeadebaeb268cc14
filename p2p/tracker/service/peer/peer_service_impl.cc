#include "p2p/tracker/service/peer/peer_service_impl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "commons/base/duration.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "p2p/common/bundles/release_bundle_convert.h"
#include "p2p/common/model/snapshot_convert.h"
#include "p2p/common/sanitize_wrapper/sanitize_wrapper.h"
#include "p2p/tracker/service/peer/shared_random.h"

namespace p2p::tracker::service::peer {
namespace {

using p2p::common::model::peer_tracking::ConvertPeerAvailabilityToSnapshots;
using p2p::common::model::peer_tracking::FileSnapshotPtr;
using p2p::common::model::peer_tracking::NewFileSnapshot;
using p2p::common::model::peer_tracking::ToUnix;
using p2p::common::sanitize_wrapper::Path;

commons::Error registryPeerNotRecognized() {
  return commons::Errorf("peer isn't recognized").WithDetail(commons::CurrentStackTrace());
}

std::vector<uint8_t> registryBytesOf(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string registryHexOf(std::string_view checksum) {
  return commons::crypto::primitives::HexEncode(checksum);
}

// The bound a piece report must stay under: the entry's piece count when its size is known, and
// never more than kUnknownSizePieceLimit, so that no reported size lets a bitfield grow past 512
// KiB.
int64_t registryPieceLimitOf(const BitfieldEntry* entry) {
  if (entry == nullptr || entry->size <= 0) return kUnknownSizePieceLimit;
  auto pieces = p2p::common::pieces::CountPiecesIn(entry->size);
  if (!pieces) return kUnknownSizePieceLimit;
  return std::min(*pieces, kUnknownSizePieceLimit);
}

void registryFillFile(tracker_pb::File& out, const BitfieldEntry& entry) {
  out.set_filename(entry.filename);
  out.set_size(entry.size);
  out.set_bitfield(entry.bitfield.data(), entry.bitfield.size());
  out.set_finished(entry.finished);
  out.set_package_type(entry.packageType);
}

// A length-delimited field as a serialiser writes it: tag, length, bytes.
void registryAppendLengthDelimited(std::string& out, int field, std::string_view bytes) {
  using google::protobuf::internal::WireFormatLite;
  using google::protobuf::io::CodedOutputStream;
  uint8_t head[10];  // two varints of at most 5 bytes
  uint8_t* end = CodedOutputStream::WriteVarint32ToArray(
      WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED), head);
  end = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(bytes.size()), end);
  out.append(reinterpret_cast<const char*>(head), static_cast<size_t>(end - head));
  out.append(bytes);
}

std::string registryDescribePath(const std::vector<tracker_pb::TrackerGroup>& path) {
  std::vector<std::string> groups;
  for (const auto& g : path) {
    std::vector<std::string> urls(g.urls().begin(), g.urls().end());
    groups.push_back(commons::Sprintf("{%v %s}", urls, g.group_name()));
  }
  return commons::Sprintf("%v", groups);
}

}  // namespace

TimePoint SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

PeerServiceImpl::PeerServiceImpl(
    p2p::tracker::config::TrackerConfigPtr config, commons::log::LoggerPtr logger,
    std::shared_ptr<p2p::common::pieces::TrackerPieceRetrieverConsumer> pieces,
    p2p::common::authentication::CommonAuthServicePtr authClient,
    NetworkInspectServicePtr conductor, p2p::tracker::client::config::ServicePtr peerConfigService,
    DistributionServicePtr distributionService, PeerClock clock, PeerSleeper sleeper)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      pieceRetriever_(std::move(pieces)),
      authClient_(std::move(authClient)),
      conductor_(std::move(conductor)),
      peerConfigService_(std::move(peerConfigService)),
      distributionService_(std::move(distributionService)),
      clock_(std::move(clock)),
      sleeper_(std::move(sleeper)) {}

bool PeerServiceImpl::isAvailable(TimePoint lastSeen, TimePoint now) const {
  return now - lastSeen <= config_->GetMinimumPeerUnavailableLeeway();
}

TimePoint PeerServiceImpl::timestampOrNow(TimePoint timestamp) const {
  return timestamp > TimePoint{} ? timestamp : clock_();
}

std::optional<PeerRecordPtr> PeerServiceImpl::findPeer(std::string_view peerUrl) const {
  return peers_.Load(std::string(peerUrl));
}

void PeerServiceImpl::updateFileToChecksum(const std::string& path, const std::string& hex) {
  filenameToChecksum_.StoreIfDifferent(path, hex);
}

// --- registration ---

void PeerServiceImpl::fileUnderGroup(const PeerRecordPtr& record, const std::string& formerGroup) {
  std::lock_guard lock(groupsLock_);
  if (formerGroup != record->group) {
    if (auto g = groups_.find(formerGroup); g != groups_.end()) {
      if (auto m = g->second.find(record->peerUrl); m != g->second.end() && m->second == record) {
        g->second.erase(m);
      }
      if (g->second.empty()) groups_.erase(g);
    }
  }
  groups_[record->group].insert_or_assign(record->peerUrl, record);
}

std::vector<PeerRecordPtr> PeerServiceImpl::membersOf(const std::string& group) const {
  std::lock_guard lock(groupsLock_);
  std::vector<PeerRecordPtr> out;
  auto g = groups_.find(group);
  if (g == groups_.end()) return out;
  out.reserve(g->second.size());
  for (const auto& [url, record] : g->second) out.push_back(record);
  return out;
}

std::vector<std::string> PeerServiceImpl::findUrlsForGroup(const std::string& group,
                                                           TimePoint now) const {
  std::vector<std::string> urls;
  for (const PeerRecordPtr& p : membersOf(group)) {
    std::lock_guard lock(p->lock);
    if (p->group == group && isAvailable(p->lastSeen, now)) urls.push_back(p->peerUrl);
  }
  return urls;
}

std::vector<tracker_pb::TrackerGroup> PeerServiceImpl::pathToExecutingTracker(
    const std::string& group, TimePoint now) const {
  std::vector<tracker_pb::TrackerGroup> path;
  // Parent groups can name each other in a cycle: the walk ends at the first group met again.
  std::set<std::string> met;
  std::string sought = group;
  while (sought != kDefaultGroup && met.insert(sought).second) {
    std::optional<std::string> parent;
    for (const PeerRecordPtr& p : membersOf(sought)) {
      std::lock_guard lock(p->lock);
      if (p->group != sought) continue;
      parent = p->parentGroup;
      break;
    }
    if (!parent) break;
    tracker_pb::TrackerGroup& g = path.emplace_back();
    for (auto& url : findUrlsForGroup(sought, now)) g.add_urls(std::move(url));
    g.set_group_name(sought);
    sought = std::move(*parent);
  }
  return path;
}

commons::Result<tracker_pb::RegisterPeerResponse> PeerServiceImpl::RegisterPeer(
    const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
    const google::protobuf::RepeatedPtrField<tracker_pb::File>& files, std::string_view version,
    std::string_view groupIn, std::string_view parentGroupIn) {
  const std::string group(groupIn.empty() ? kDefaultGroup : groupIn);
  const std::string parentGroup(parentGroupIn.empty() ? kDefaultGroup : parentGroupIn);
  if (auto ok = authClient_->AssertPeerSystemToken(ctx, peerUrl); !ok) {
    logger_->Debugfc(ctx, "Token assertion error %+v", ok.error());
    return commons::Unexpected(ok.error());
  }
  std::lock_guard registry(peersLock_);

  std::unordered_map<std::string, BitfieldEntry> fileMap;
  for (const tracker_pb::File& f : files) {
    if (f.checksum().empty()) continue;
    std::string path = Path(f.filename());
    updateFileToChecksum(path, registryHexOf(f.checksum()));
    BitfieldEntry entry{registryBytesOf(f.bitfield()), f.size(), true, path, ""};
    fileMap.insert_or_assign(std::move(path), std::move(entry));
  }
  const TimePoint lastSeen = timestampOrNow(timestamp);
  auto fresh = std::make_shared<PeerRecord>(std::string(peerUrl));
  fresh->lastSeen = lastSeen;
  fresh->files = fileMap;
  fresh->group = group;
  fresh->parentGroup = parentGroup;
  bool stored = false;
  PeerRecordPtr record;
  {
    std::lock_guard groups(groupsLock_);
    record = peers_.LoadOrStore(fresh->peerUrl, fresh, &stored);
    if (stored) groups_[group].insert_or_assign(record->peerUrl, record);
  }
  if (!stored) {
    std::lock_guard lock(record->lock);
    record->lastSeen = lastSeen;
    record->files = std::move(fileMap);
    ++record->filesRevision;
    std::string former = std::exchange(record->group, group);
    record->parentGroup = parentGroup;
    fileUnderGroup(record, former);
    listChanged(record->peerUrl);
  } else {
    listChanged(record->peerUrl);
  }

  auto snapshot = peerConfigService_->GetSnapshot();
  if (!snapshot) {
    logger_->Errorfc(ctx, "Peer registration: failed to get managed dynamic peer config: %v",
                     snapshot.error());
    return commons::Unexpected(snapshot.error());
  }
  const TimePoint now = clock_();
  std::vector<tracker_pb::TrackerGroup> path = pathToExecutingTracker(parentGroup, now);
  std::vector<std::string> urls = findUrlsForGroup(group, now);

  logger_->Infofc(ctx,
                  "Registered a new peer %s (%s) of group %s and parent group %s with %d files | "
                  "config revision %d | hierarchy level: %d",
                  peerUrl, version, group, parentGroup, files.size(), (*snapshot)->GetRevision(),
                  path.size());
  if (logger_->IsTraceEnabled()) {
    logger_->Tracefc(ctx, "Peer group: %v siblings: %v path to tracker: %v", group, urls,
                     registryDescribePath(path));
  }

  tracker_pb::RegisterPeerResponse reply;
  reply.mutable_peer_config()->set_revision((*snapshot)->GetRevision());
  reply.mutable_peer_config()->set_bytes((*snapshot)->ConfigBytes);
  tracker_pb::ConnectionDetails* topology = reply.mutable_topology();
  for (auto& url : urls) topology->mutable_self_group()->add_urls(std::move(url));
  for (auto& g : path) *topology->add_trackers() = std::move(g);
  return reply;
}

// --- heartbeat ---

PeerSnapshot PeerServiceImpl::snapshotOf(const PeerRecord& record, int64_t maxFiles,
                                         int64_t maxBytes) {
  PeerSnapshot s{record.peerUrl,  record.parentUrl, record.group, record.parentGroup,
                 record.lastSeen, maxFiles,         maxBytes,     {}};
  s.FileSnapshots.reserve(record.files.size());
  for (const auto& [path, e] : record.files) {
    s.FileSnapshots.push_back(
        NewFileSnapshot(e.filename, e.size, e.finished, e.bitfield, e.packageType));
  }
  return s;
}

void PeerServiceImpl::rebuildFilesFromSnapshot(const commons::Context& ctx, PeerRecord& record,
                                               const PeerSnapshot& snapshot) {
  std::unordered_map<std::string, BitfieldEntry> files;
  for (const FileSnapshotPtr& f : snapshot.FileSnapshots) {
    if (f == nullptr) continue;
    auto bits = f->GetBitfield();
    files.insert_or_assign(
        f->GetFilename(),
        BitfieldEntry{std::vector<uint8_t>(bits.begin(), bits.end()), f->GetSize(), f->IsFinished(),
                      f->GetFilename(), f->GetPackageType()});
    if (f->IsFinished()) {
      (void)distributionService_->UpdateFileAdded(ctx, record.peerUrl, f->GetFilename());
    }
  }
  for (const auto& [path, entry] : record.files) {
    if (!files.contains(path)) {
      (void)distributionService_->UpdateFileDeleted(ctx, record.peerUrl, path);
    }
  }
  record.files = std::move(files);
  ++record.filesRevision;
}

void PeerServiceImpl::peerBySnapshotAvailable(const commons::Context& ctx,
                                              const PeerSnapshot& snapshot) {
  PeerRecordPtr record;
  if (auto known = peers_.Load(snapshot.Url)) {
    record = std::move(*known);
  } else {
    // Its files come with its next, newer snapshot.
    auto fresh = std::make_shared<PeerRecord>(snapshot.Url);
    fresh->lastSeen = snapshot.LastSeen;
    fresh->group = snapshot.Group;
    fresh->parentGroup = snapshot.ParentGroup;
    fresh->parentUrl = snapshot.ParentUrl;
    bool stored = false;
    {
      std::lock_guard groups(groupsLock_);
      record = peers_.LoadOrStore(snapshot.Url, std::move(fresh), &stored);
      if (stored) groups_[record->group].insert_or_assign(record->peerUrl, record);
    }
    if (stored) {
      listChanged(record->peerUrl);
      return;
    }
  }
  std::lock_guard lock(record->lock);
  if (!(snapshot.LastSeen > record->lastSeen)) return;
  record->lastSeen = snapshot.LastSeen;
  record->parentUrl = snapshot.ParentUrl;
  std::string former = std::exchange(record->group, snapshot.Group);
  record->parentGroup = snapshot.ParentGroup;
  fileUnderGroup(record, former);
  rebuildFilesFromSnapshot(ctx, *record, snapshot);
  listChanged(record->peerUrl);
}

void PeerServiceImpl::reupdateRecorderWithPeerFilesBeforeSendingRbs(
    const commons::Context& ctx, PeerRecord& record,
    const std::vector<p2p::common::bundles::InternalBundleDescriptorPtr>& bundles) {
  if (bundles.empty()) return;
  std::lock_guard lock(record.lock);
  for (const auto& bundle : bundles) {
    if (bundle == nullptr) continue;
    for (const auto& file : bundle->BundleFiles) {
      auto it = record.files.find(Path(file.RepoPath));
      if (it != record.files.end()) {
        if (!it->second.finished) continue;
        logger_->Debugfc(ctx, "Updating file %v was found and finished for peer %v",
                         it->second.filename, record.peerUrl);
        if (auto ok =
                distributionService_->UpdateFileAdded(ctx, record.peerUrl, it->second.filename);
            !ok) {
          logger_->Errorfc(ctx, "Failed to update file %v finished for peer %v: %+v",
                           it->second.filename, record.peerUrl, ok.error());
        }
        continue;
      }
      logger_->Debugfc(ctx, "Updating file %v wasn't found for peer %v", file.RepoPath,
                       record.peerUrl);
      if (auto ok = distributionService_->UpdateFileDeleted(ctx, record.peerUrl, file.RepoPath);
          !ok) {
        logger_->Errorfc(ctx, "Failed to update file %v deleted for peer %v: %+v", file.RepoPath,
                         record.peerUrl, ok.error());
      }
    }
  }
}

// A heartbeat reply lists every available peer with its files, and every peer sends one: built
// field by field for each reply, the list cost more than everything else a heartbeat does, and
// so did even a walk over every record. Each record keeps its list entry encoded, re-encoded only
// when something in it changed (mostly its own heartbeat's last_seen). The entries of each shard
// of the registry are kept joined as they go on the wire, rejoined only when a record of the
// shard changed or came (each change marks its shard, listChanged) or one of its peers passed
// the leeway; a heartbeat changes one shard, and a reply hands on the shards' shared bytes. A
// reply's bytes are those of its fields set one by one in field order: the test and the
// configuration (fields 1 and 2), then the list, then the release bundles.
const std::string& PeerServiceImpl::encodedAvailabilityOf(PeerRecord& p) {
  auto& cached = p.encoded;
  if (cached && cached->lastSeen == p.lastSeen && cached->filesRevision == p.filesRevision &&
      cached->group == p.group && cached->parentGroup == p.parentGroup &&
      cached->parentUrl == p.parentUrl) {
    return cached->bytes;
  }
  tracker_pb::PeerAvailability a;
  a.set_peer_url(p.peerUrl);
  a.set_last_seen(ToUnix(p.lastSeen));
  a.set_group(p.group);
  a.set_parent_group(p.parentGroup);
  a.set_parent_url(p.parentUrl);
  a.mutable_files()->Reserve(static_cast<int>(p.files.size()));
  for (const auto& [path, entry] : p.files) registryFillFile(*a.add_files(), entry);
  if (!cached) cached.emplace();
  a.SerializeToString(&cached->bytes);
  cached->lastSeen = p.lastSeen;
  cached->filesRevision = p.filesRevision;
  cached->group = p.group;
  cached->parentGroup = p.parentGroup;
  cached->parentUrl = p.parentUrl;
  return cached->bytes;
}

void PeerServiceImpl::listChanged(const std::string& peerUrl) {
  listShards_[ConcurrentMap<PeerRecordPtr>::ShardIndexOf(peerUrl)].version.fetch_add(1);
}

std::shared_ptr<const std::string> PeerServiceImpl::joinListShard(size_t shard, TimePoint now,
                                                                  std::chrono::nanoseconds leeway,
                                                                  TimePoint& validUntil) const {
  thread_local std::vector<PeerRecordPtr> records;
  peers_.ShardValues(shard, records);
  auto bytes = std::make_shared<std::string>();
  validUntil = TimePoint::max();
  for (const PeerRecordPtr& p : records) {
    std::lock_guard lock(p->lock);
    if (now - p->lastSeen > leeway) continue;
    const TimePoint lastAvailable =
        p->lastSeen > TimePoint::max() - leeway ? TimePoint::max() : p->lastSeen + leeway;
    validUntil = std::min(validUntil, lastAvailable);
    registryAppendLengthDelimited(*bytes,
                                  tracker_pb::PeerAvailableResponse::kPeersAvailabilityFieldNumber,
                                  encodedAvailabilityOf(*p));
  }
  records.clear();
  return bytes;
}

void PeerServiceImpl::appendAvailablePeers(
    std::vector<std::shared_ptr<const std::string>>& parts) const {
  const TimePoint now = clock_();
  const auto leeway = std::chrono::duration_cast<std::chrono::nanoseconds>(
      config_->GetMinimumPeerUnavailableLeeway());
  for (size_t shard = 0; shard < listShards_.size(); ++shard) {
    ListShard& list = listShards_[shard];
    // Read before the records: a change after this read marks the shard again.
    const uint64_t version = list.version.load();
    std::shared_ptr<const std::string> joined;
    {
      std::lock_guard lock(list.lock);
      if (list.bytes && list.builtVersion == version && list.leeway == leeway &&
          list.builtAt <= now && now <= list.validUntil) {
        joined = list.bytes;
      }
    }
    if (!joined) {
      TimePoint validUntil;
      joined = joinListShard(shard, now, leeway, validUntil);
      std::lock_guard lock(list.lock);
      if (!list.bytes || version >= list.builtVersion) {
        list.bytes = joined;
        list.builtVersion = version;
        list.builtAt = now;
        list.validUntil = validUntil;
        list.leeway = leeway;
      }
    }
    if (!joined->empty()) parts.push_back(std::move(joined));
  }
}

commons::Result<tracker_pb::PeerAvailableResponse> PeerServiceImpl::PeerAvailable(
    const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
    int64_t peerConfigRevision, std::string_view parentUrl,
    const google::protobuf::RepeatedPtrField<tracker_pb::PeerAvailability>& children,
    const google::protobuf::RepeatedPtrField<tracker_pb::PeerDistributionStatus>& statuses) {
  auto encoded = PeerAvailableEncoded(ctx, timestamp, peerUrl, peerConfigRevision, parentUrl,
                                      children, statuses);
  if (!encoded) return commons::Unexpected(encoded.error());
  tracker_pb::PeerAvailableResponse reply;
  if (!reply.ParseFromString(encoded->Flatten())) {
    return commons::Unexpected(commons::Errorf("heartbeat reply for %s does not parse", peerUrl));
  }
  return reply;
}

commons::Result<EncodedPeerAvailableReply> PeerServiceImpl::PeerAvailableEncoded(
    const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
    int64_t peerConfigRevision, std::string_view parentUrl,
    const google::protobuf::RepeatedPtrField<tracker_pb::PeerAvailability>& children,
    const google::protobuf::RepeatedPtrField<tracker_pb::PeerDistributionStatus>& statuses) {
  if (auto ok = authClient_->AssertPeerSystemToken(ctx, peerUrl); !ok) {
    return commons::Unexpected(ok.error());
  }
  auto found = findPeer(peerUrl);
  if (!found) return commons::Unexpected(registryPeerNotRecognized());
  PeerRecord& peer = **found;
  auto snapshot = peerConfigService_->GetSnapshot();
  if (!snapshot) {
    logger_->Errorfc(ctx, "Failed to get peer config: %v", snapshot.error());
    return commons::Unexpected(snapshot.error());
  }

  // The fields before the list: the test to run and the configuration.
  tracker_pb::PeerAvailableResponse head;
  std::string group;
  {
    // updatePeerAndGetTestDesciptor
    std::lock_guard lock(peer.lock);
    peer.lastSeen = timestampOrNow(timestamp);
    peer.parentUrl = std::string(parentUrl);
    listChanged(peer.peerUrl);
    group = peer.group;
    if (auto test = conductor_->AssignTest(ctx, peerUrl)) {
      *head.mutable_test_descriptor() = std::move(*test);
    }
  }

  std::vector<PeerSnapshot> childSnapshots = ConvertPeerAvailabilityToSnapshots(ctx, children);
  distributionService_->UpdateBundles(peerUrl, group, childSnapshots);
  distributionService_->UpdateChildrenData(ctx, statuses);
  for (PeerSnapshot& child : childSnapshots) {
    peerBySnapshotAvailable(ctx, child);
    std::string url = child.Url;
    nextSelfPeerAvailableReport_.Store(url, std::make_shared<const PeerSnapshot>(std::move(child)));
  }
  {
    std::lock_guard lock(peer.lock);
    nextSelfPeerAvailableReport_.Store(
        peer.peerUrl, std::make_shared<const PeerSnapshot>(snapshotOf(peer, 0, 0)));
  }

  auto bundles = distributionService_->GetOngoingReleaseBundles(peerUrl, group);
  reupdateRecorderWithPeerFilesBeforeSendingRbs(ctx, peer, bundles);

  // The configuration to send: none when the revisions agree, the current one otherwise.
  const int64_t current = (*snapshot)->GetRevision();
  if (peerConfigRevision != current && !(*snapshot)->ConfigBytes.empty()) {
    if (peerConfigRevision > current) {
      logger_->Errorfc(ctx, "Peer %s has revision %d > %d! Sending current config..", peerUrl,
                       peerConfigRevision, current);
    }
    head.mutable_peer_config()->set_revision(current);
    head.mutable_peer_config()->set_bytes((*snapshot)->ConfigBytes);
  }

  EncodedPeerAvailableReply reply;
  if (auto bytes = head.SerializeAsString(); !bytes.empty()) {
    reply.parts.push_back(std::make_shared<const std::string>(std::move(bytes)));
  }
  appendAvailablePeers(reply.parts);
  logger_->Tracefc(ctx, "Peer available %s", peerUrl);
  std::string tail;
  for (auto& bundle : p2p::common::bundles::ConvertReleaseBundles(bundles)) {
    registryAppendLengthDelimited(
        tail, tracker_pb::PeerAvailableResponse::kOpaqueReleaseBundlesFieldNumber,
        bundle.SerializeAsString());
  }
  if (!tail.empty()) reply.parts.push_back(std::make_shared<const std::string>(std::move(tail)));
  return reply;
}

commons::Result<tracker_pb::PeerUnavailableResponse> PeerServiceImpl::PeerUnavailable(
    const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl) {
  if (auto ok = authClient_->AssertPeerSystemToken(ctx, peerUrl); !ok) {
    return commons::Unexpected(ok.error());
  }
  auto found = findPeer(peerUrl);
  if (!found) return commons::Unexpected(registryPeerNotRecognized());
  PeerRecord& peer = **found;
  std::lock_guard lock(peer.lock);
  const TimePoint now = clock_();
  const TimePoint at = std::min(timestampOrNow(timestamp), now);
  peer.lastSeen = at - config_->GetMinimumPeerUnavailableLeeway() - std::chrono::nanoseconds(1);
  listChanged(peer.peerUrl);
  return tracker_pb::PeerUnavailableResponse();
}

void PeerServiceImpl::UpdatePeersAvailable(const commons::Context& ctx,
                                           const std::vector<PeerSnapshot>& snapshots) {
  for (const PeerSnapshot& s : snapshots) peerBySnapshotAvailable(ctx, s);
}

std::vector<PeerSnapshot> PeerServiceImpl::NextSelfAvailableReport(const commons::Context& ctx) {
  std::vector<std::string> keys;
  nextSelfPeerAvailableReport_.Range([&](const std::string& key, const auto&) {
    keys.push_back(key);
    return true;
  });
  std::vector<PeerSnapshot> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    if (auto s = nextSelfPeerAvailableReport_.LoadAndDelete(key)) out.push_back(**s);
  }
  logger_->Tracefc(ctx, "Reporting to parent %d availability reports", out.size());
  return out;
}

commons::Result<tracker_pb::ReportTrackerPeerAvailableResponse>
PeerServiceImpl::TrackerPeerAvailable(const commons::Context& ctx, std::string_view trackerUrl,
                                      std::string_view nodeId) {
  if (auto ok = authClient_->AssertPeerSystemToken(ctx, trackerUrl); !ok) {
    return commons::Unexpected(ok.error());
  }
  logger_->Debugfc(ctx, "System token verified for %s, %s", trackerUrl, nodeId);
  const TimePoint now = clock_();
  bool stored = false;
  auto record = trackerPeers_.LoadOrStore(
      std::string(nodeId),
      std::make_shared<TrackerPeerRecord>(std::string(trackerUrl), std::string(nodeId), now),
      &stored);
  if (stored) {
    logger_->Infofc(ctx, "Create new metadata for tracker peer: %s, %s", trackerUrl, nodeId);
  } else {
    {
      std::lock_guard lock(record->lock);
      record->lastSeen = now;
    }
    logger_->Debugfc(ctx, "Tracker peer reported successfully: %s, %s", trackerUrl, nodeId);
  }
  return tracker_pb::ReportTrackerPeerAvailableResponse();
}

std::vector<PeerSnapshot> PeerServiceImpl::GetPeerSnapshots(const commons::Context& ctx,
                                                            bool aliveOnly) {
  int64_t maxFiles = 0;
  int64_t maxBytes = 0;
  if (auto cfg = peerConfigService_->GetConfig(); cfg) {
    maxFiles = (*cfg)->GetMaximumFilesToKeep();
    maxBytes = (*cfg)->GetMaximumMBToKeep() * 1048576;
  } else {
    logger_->Errorfc(ctx, "Could not find peer configuration for cache limits: %v", cfg.error());
  }
  const TimePoint now = clock_();
  std::vector<PeerSnapshot> out;
  peers_.Range([&](const std::string&, const PeerRecordPtr& p) {
    std::lock_guard lock(p->lock);
    if (aliveOnly && !isAvailable(p->lastSeen, now)) return true;
    out.push_back(snapshotOf(*p, maxFiles, maxBytes));
    return true;
  });
  return out;
}

int64_t PeerServiceImpl::GetPeersCount(bool aliveOnly) {
  if (!aliveOnly) return static_cast<int64_t>(peers_.Size());
  const TimePoint now = clock_();
  int64_t n = 0;
  peers_.Range([&](const std::string&, const PeerRecordPtr& p) {
    std::lock_guard lock(p->lock);
    if (isAvailable(p->lastSeen, now)) ++n;
    return true;
  });
  return n;
}

void PeerServiceImpl::Refresh(const commons::Context& ctx) {
  logger_->Infofc(ctx, "Refreshing peers due to leader change, clearing current peers state");
  std::lock_guard groups(groupsLock_);
  peers_.Clear();
  groups_.clear();
  for (ListShard& list : listShards_) list.version.fetch_add(1);
}

// --- file and piece reports ---

commons::Result<tracker_pb::ReportPieceResponse> PeerServiceImpl::ReportPiece(
    const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
    std::string_view pathIn, std::string_view checksum, int64_t pieceNumber,
    std::string_view packageType) {
  const auto start = std::chrono::steady_clock::now();
  if (auto ok = authClient_->AssertPeerSystemToken(ctx, peerUrl); !ok) {
    return commons::Unexpected(ok.error());
  }
  const auto verified = std::chrono::steady_clock::now();
  auto found = findPeer(peerUrl);
  if (!found) return tracker_pb::ReportPieceResponse();
  PeerRecord& peer = **found;
  const std::string path = Path(pathIn);
  const std::string hex = registryHexOf(checksum);
  std::vector<uint8_t> traced;
  std::chrono::steady_clock::time_point locked;
  {
    std::lock_guard lock(peer.lock);
    locked = std::chrono::steady_clock::now();
    auto it = peer.files.find(path);
    const bool known = it != peer.files.end();
    // The number sizes the bitfield: it is checked before anything changes.
    std::vector<uint8_t> grown;
    std::vector<uint8_t>& bits = known ? it->second.bitfield : grown;
    if (auto ok = p2p::common::pieces::IncreaseBitfieldIfNeeded(
            bits, pieceNumber, registryPieceLimitOf(known ? &it->second : nullptr));
        !ok) {
      return commons::Unexpected(commons::Errorf("piece report of %s for %s refused: %s", path,
                                                 peerUrl, ok.error().message()));
    }
    peer.lastSeen = timestampOrNow(timestamp);
    if (!known) {
      it = peer.files.try_emplace(path).first;
      it->second.filename = path;
      it->second.bitfield = std::move(grown);
    }
    BitfieldEntry& entry = it->second;
    entry.packageType = std::string(packageType);
    p2p::common::pieces::SetBitInByte(entry.bitfield, pieceNumber);
    ++peer.filesRevision;
    listChanged(peer.peerUrl);
    updateFileToChecksum(path, hex);
    if (logger_->IsTraceEnabled()) traced = entry.bitfield;
  }
  if (logger_->IsTraceEnabled()) {
    const auto end = std::chrono::steady_clock::now();
    logger_->Tracefc(ctx,
                     "Saved reported piece %d on file %s for peer with url %s. bitfield %v. took "
                     "%v (verify token %v; lock peer %v; store %v)",
                     pieceNumber, path, peerUrl, traced, end - start, verified - start,
                     locked - verified, end - locked);
  }
  return tracker_pb::ReportPieceResponse();
}

commons::Result<tracker_pb::ReportFileResponse> PeerServiceImpl::ReportFile(
    const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
    std::string_view pathIn, std::string_view checksum, std::string_view bitfield, int64_t size) {
  if (auto ok = authClient_->AssertPeerSystemToken(ctx, peerUrl); !ok) {
    return commons::Unexpected(ok.error());
  }
  auto found = findPeer(peerUrl);
  if (!found) return tracker_pb::ReportFileResponse();
  PeerRecord& peer = **found;
  const std::string path = Path(pathIn);
  const std::string hex = registryHexOf(checksum);
  std::lock_guard lock(peer.lock);
  peer.lastSeen = timestampOrNow(timestamp);
  std::string packageType;  // getPackageType
  if (auto it = peer.files.find(path); it != peer.files.end()) packageType = it->second.packageType;
  peer.files.insert_or_assign(
      path, BitfieldEntry{registryBytesOf(bitfield), size, true, path, packageType});
  ++peer.filesRevision;
  listChanged(peer.peerUrl);
  updateFileToChecksum(path, hex);
  (void)distributionService_->UpdateFileAdded(ctx, peerUrl, path);
  logger_->Debugfc(ctx, "Saved reported file %s for peer with url %s", path, peerUrl);
  return tracker_pb::ReportFileResponse();
}

commons::Result<tracker_pb::ReportDeletedFileResponse> PeerServiceImpl::DeleteFile(
    const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
    std::string_view pathIn) {
  if (auto ok = authClient_->AssertPeerSystemToken(ctx, peerUrl); !ok) {
    return commons::Unexpected(ok.error());
  }
  auto found = findPeer(peerUrl);
  if (!found) return tracker_pb::ReportDeletedFileResponse();
  PeerRecord& peer = **found;
  const std::string path = Path(pathIn);
  std::lock_guard lock(peer.lock);
  peer.lastSeen = timestampOrNow(timestamp);
  if (peer.files.erase(path) > 0) ++peer.filesRevision;
  listChanged(peer.peerUrl);
  (void)distributionService_->UpdateFileDeleted(ctx, peerUrl, path);
  logger_->Debugfc(ctx, "Deleted file %s for peer with url %s", path, peerUrl);
  return tracker_pb::ReportDeletedFileResponse();
}

PeerServicePtr NewPeerService(
    p2p::tracker::config::TrackerConfigPtr config, const p2p::common::LoggerBearer& bearer,
    std::shared_ptr<p2p::common::pieces::TrackerPieceRetrieverConsumer> pieceRetriever,
    p2p::common::authentication::CommonAuthServicePtr authClient,
    NetworkInspectServicePtr conductor, p2p::tracker::client::config::ServicePtr peerConfigService,
    DistributionServicePtr distributionService, PeerClock clock, PeerSleeper sleeper) {
  SeedSharedRandom(static_cast<uint64_t>(ToUnix(SystemNow())));
  return std::make_shared<PeerServiceImpl>(std::move(config), bearer.GetLogger("peer-service"),
                                           std::move(pieceRetriever), std::move(authClient),
                                           std::move(conductor), std::move(peerConfigService),
                                           std::move(distributionService), std::move(clock),
                                           std::move(sleeper));
}

}  // namespace p2p::tracker::service::peer
