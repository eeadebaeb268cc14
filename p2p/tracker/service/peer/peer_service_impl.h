// The registry's records and its implementation; peer selection works on the same records.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commons/log/logger.h"
#include "p2p/tracker/service/peer/concurrent_map.h"
#include "p2p/tracker/service/peer/peer_service.h"

namespace p2p::tracker::service::peer {

inline constexpr std::string_view kDefaultGroup = "default-group";

// What one peer holds of one path.
struct BitfieldEntry {
  std::vector<uint8_t> bitfield;
  int64_t size = 0;  // of the whole file; 0 when none was reported
  bool finished = false;
  std::string filename;
  std::string packageType;
};

struct PeerRecord {
  explicit PeerRecord(std::string url) : peerUrl(std::move(url)) {}

  const std::string peerUrl;
  // Guards every field below and the entries of `files`.
  std::mutex lock;
  std::unordered_map<std::string, BitfieldEntry> files;  // by sanitised path
  TimePoint lastSeen{};
  std::optional<TimePoint> lastPeerInfoRequest;
  std::string group;
  std::string parentGroup;
  std::string parentUrl;
  // Bumped by every change of `files` (or of an entry in it): the encoded entry below is reused
  // only while it and the other encoded fields are unchanged.
  uint64_t filesRevision = 0;
  // This record as a heartbeat reply lists it, encoded; re-encoded when it is stale.
  struct EncodedAvailability {
    std::string bytes;
    TimePoint lastSeen{};
    uint64_t filesRevision = 0;
    std::string group;
    std::string parentGroup;
    std::string parentUrl;
  };
  std::optional<EncodedAvailability> encoded;
};
// Shared: an operation that holds a record finishes on it after Refresh emptied the map.
using PeerRecordPtr = std::shared_ptr<PeerRecord>;

struct TrackerPeerRecord {
  TrackerPeerRecord(std::string url, std::string id, TimePoint seen)
      : peerUrl(std::move(url)), nodeId(std::move(id)), lastSeen(seen) {}

  const std::string peerUrl;
  const std::string nodeId;
  std::mutex lock;
  TimePoint lastSeen;  // guarded by lock
};
using TrackerPeerRecordPtr = std::shared_ptr<TrackerPeerRecord>;

class PeerServiceImpl : public PeerService {
 public:
  PeerServiceImpl(p2p::tracker::config::TrackerConfigPtr config, commons::log::LoggerPtr logger,
                  std::shared_ptr<p2p::common::pieces::TrackerPieceRetrieverConsumer> pieces,
                  p2p::common::authentication::CommonAuthServicePtr authClient,
                  NetworkInspectServicePtr conductor,
                  p2p::tracker::client::config::ServicePtr peerConfigService,
                  DistributionServicePtr distributionService, PeerClock clock,
                  PeerSleeper sleeper = SleepOnContext);

  commons::Result<tracker_pb::ReportDeletedFileResponse> DeleteFile(const commons::Context& ctx,
                                                                    TimePoint timestamp,
                                                                    std::string_view peerUrl,
                                                                    std::string_view path) override;
  std::vector<PeerSnapshot> GetPeerSnapshots(const commons::Context& ctx, bool aliveOnly) override;
  int64_t GetPeersCount(bool aliveOnly) override;
  std::vector<PeerSnapshot> NextSelfAvailableReport(const commons::Context& ctx) override;
  commons::Result<tracker_pb::PeerAvailableResponse> PeerAvailable(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      int64_t peerConfigRevision, std::string_view parentUrl,
      const google::protobuf::RepeatedPtrField<tracker_pb::PeerAvailability>& children,
      const google::protobuf::RepeatedPtrField<tracker_pb::PeerDistributionStatus>& statuses)
      override;
  commons::Result<EncodedPeerAvailableReply> PeerAvailableEncoded(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      int64_t peerConfigRevision, std::string_view parentUrl,
      const google::protobuf::RepeatedPtrField<tracker_pb::PeerAvailability>& children,
      const google::protobuf::RepeatedPtrField<tracker_pb::PeerDistributionStatus>& statuses)
      override;
  commons::Result<tracker_pb::PeerUnavailableResponse> PeerUnavailable(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl) override;
  void Refresh(const commons::Context& ctx) override;
  commons::Result<tracker_pb::RegisterPeerResponse> RegisterPeer(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      const google::protobuf::RepeatedPtrField<tracker_pb::File>& files, std::string_view version,
      std::string_view group, std::string_view parentGroup) override;
  commons::Result<tracker_pb::ReportFileResponse> ReportFile(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      std::string_view path, std::string_view checksum, std::string_view bitfield,
      int64_t size) override;
  commons::Result<tracker_pb::ReportPieceResponse> ReportPiece(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      std::string_view path, std::string_view checksum, int64_t pieceNumber,
      std::string_view packageType) override;
  commons::Result<tracker_pb::ReportTrackerPeerAvailableResponse> TrackerPeerAvailable(
      const commons::Context& ctx, std::string_view trackerUrl, std::string_view nodeId) override;
  void UpdatePeersAvailable(const commons::Context& ctx,
                            const std::vector<PeerSnapshot>& snapshots) override;
  commons::Result<tracker_pb::GetPeersInfoResponse> GetPeersInfo(
      const commons::Context& ctx, std::string_view peerUrl, std::string_view path,
      std::string_view checksum) override;
  commons::Result<std::vector<tracker_pb::PeerInfo>> GetMorePeers(
      const commons::Context& ctx, std::string_view peerUrl, std::string_view path,
      std::string_view checksum) override;
  std::vector<TrackerNode> TrackersToRandomList(const commons::Context& ctx) override;

 protected:
  // Seen within the leeway at `now`.
  bool isAvailable(TimePoint lastSeen, TimePoint now) const;
  TimePoint timestampOrNow(TimePoint timestamp) const;
  std::optional<PeerRecordPtr> findPeer(std::string_view peerUrl) const;
  // The path's checksum record, unless it holds exactly this text already.
  void updateFileToChecksum(const std::string& path, const std::string& hex);

 private:
  std::vector<std::string> findUrlsForGroup(const std::string& group, TimePoint now) const;
  std::vector<tracker_pb::TrackerGroup> pathToExecutingTracker(const std::string& group,
                                                               TimePoint now) const;
  void peerBySnapshotAvailable(const commons::Context& ctx, const PeerSnapshot& snapshot);
  // Under the record's lock.
  void rebuildFilesFromSnapshot(const commons::Context& ctx, PeerRecord& record,
                                const PeerSnapshot& snapshot);
  void reupdateRecorderWithPeerFilesBeforeSendingRbs(
      const commons::Context& ctx, PeerRecord& record,
      const std::vector<p2p::common::bundles::InternalBundleDescriptorPtr>& bundles);
  // Under the record's lock.
  static PeerSnapshot snapshotOf(const PeerRecord& record, int64_t maxFiles, int64_t maxBytes);
  // Under the record's lock.
  static const std::string& encodedAvailabilityOf(PeerRecord& p);
  // Every available peer as encoded entries of a reply's list, shard by shard (see the .cc).
  void appendAvailablePeers(std::vector<std::shared_ptr<const std::string>>& parts) const;
  // The list entries of one shard's available peers, and the last time at which all of them
  // are still available.
  std::shared_ptr<const std::string> joinListShard(size_t shard, TimePoint now,
                                                   std::chrono::nanoseconds leeway,
                                                   TimePoint& validUntil) const;

 protected:
  // Tells the reply lists that the record changed (or came): called under its lock, after the
  // change, by everything that changes a record or the registry.
  void listChanged(const std::string& peerUrl);

 private:
  // Peer selection (peer_selection.cc).
  commons::Result<tracker_pb::GetPeersInfoResponse> getPeersInfo(const commons::Context& ctx,
                                                                 std::string_view peerUrl,
                                                                 std::string_view path,
                                                                 std::string_view checksum,
                                                                 bool firstRequest);
  void slowDownRequests(const commons::Context& ctx, std::string_view path,
                        std::string_view peerUrl);
  // Counts the peers whose last first request lies within the window, the requester included,
  // and moves the requester's; true in `alreadySlowed` when the requester's lay in it too.
  int64_t calculatePeersInWindow(std::string_view peerUrl, bool& alreadySlowed);
  std::vector<PeerRecordPtr> filterPeersGroupsByPriority(PeerRecord& requester) const;
  tracker_pb::GetPeersInfoResponse toPeersDownloadInfo(const commons::Context& ctx,
                                                       const std::vector<PeerRecordPtr>& candidates,
                                                       const std::string& path,
                                                       const std::string& checksumHex) const;
  void randomizeAndLimit(tracker_pb::GetPeersInfoResponse& reply) const;
  void appendTrackerIfContainsFile(const commons::Context& ctx,
                                   tracker_pb::GetPeersInfoResponse& reply,
                                   const std::string& path);
  void includeHaTrackerPeers(const commons::Context& ctx, tracker_pb::GetPeersInfoResponse& reply,
                             const std::vector<uint8_t>& bitfield, int64_t seeders);
  void appendOrReplacePeerWithTracker(const commons::Context& ctx,
                                      tracker_pb::GetPeersInfoResponse& reply,
                                      tracker_pb::PeerInfo tracker) const;
  int64_t maximumPeersPerFile() const;

  const p2p::tracker::config::TrackerConfigPtr config_;
  const commons::log::LoggerPtr logger_;
  const std::shared_ptr<p2p::common::pieces::TrackerPieceRetrieverConsumer> pieceRetriever_;
  const p2p::common::authentication::CommonAuthServicePtr authClient_;
  const NetworkInspectServicePtr conductor_;
  const p2p::tracker::client::config::ServicePtr peerConfigService_;
  const DistributionServicePtr distributionService_;
  const PeerClock clock_;
  const PeerSleeper sleeper_;

 protected:
  ConcurrentMap<PeerRecordPtr> peers_;
  // Per shard of peers_: its available peers' list entries joined as a reply carries them,
  // reused while no record of the shard changed (`version`), the time lies within
  // [builtAt, validUntil] and the leeway is the one they were chosen with.
  struct ListShard {
    std::atomic<uint64_t> version{0};
    std::mutex lock;  // guards the fields below
    std::shared_ptr<const std::string> bytes;
    uint64_t builtVersion = 0;
    TimePoint builtAt{};
    TimePoint validUntil{};
    std::chrono::nanoseconds leeway{};
  };
  mutable std::array<ListShard, ConcurrentMap<PeerRecordPtr>::kShards> listShards_;
  ConcurrentMap<TrackerPeerRecordPtr> trackerPeers_;
  ConcurrentMap<std::shared_ptr<const PeerSnapshot>> nextSelfPeerAvailableReport_;
  // The registry lock: RegisterPeer's whole run.
  std::mutex peersLock_;
  ConcurrentMap<std::string> filenameToChecksum_;  // sanitised path -> lower-case hex

 private:
  // The records of each group, so that a registration reads its own group's members instead of
  // every peer. A record is filed under its group whenever the group is set, under the record's
  // lock (record lock, then groupsLock_); Refresh empties it with the registry, under groupsLock_,
  // and a new record enters both under it, so that no live record is left out.
  void fileUnderGroup(const PeerRecordPtr& record, const std::string& formerGroup);
  std::vector<PeerRecordPtr> membersOf(const std::string& group) const;
  mutable std::mutex groupsLock_;
  std::unordered_map<std::string, std::unordered_map<std::string, PeerRecordPtr>> groups_;
};

}  // namespace p2p::tracker::service::peer
