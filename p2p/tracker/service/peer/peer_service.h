// The peer registry: the tracker's in-memory record of every peer it knows (its groups, when it
// was last seen, one piece bitfield per file it holds or downloads) and of the other tracker
// nodes that reported themselves. The gRPC handlers call it for every peer-tracking request, the
// REST API reads snapshots and counts, and the peer's lean tracker runs the same service.
//
//   auto peers = factory(NewPeerService(config, bearer, nullptr, auth, tests, peerConfig, dist));
//   auto reply = peers->PeerAvailable(ctx, FromUnix(req.timestamp()), req.peer_url(), ...);
//
// A peer or tracker node is available while the time since its last-seen time is at most the
// configured leeway (exactly the leeway still counts). A reported timestamp is used when it lies
// after the Unix epoch, else the current time. Paths are sanitised (sanitize_wrapper::Path)
// before use, except inside merged snapshots.
//
// Errors: a refused system token is returned unchanged and changes nothing; an unknown peer gets
// "peer isn't recognized" from PeerAvailable and PeerUnavailable, and an empty reply (nothing
// stored) from the three reports; a piece number the registry cannot hold is refused.
//
// Thread safety: every operation may be called from any task at once. Locks nest in one order:
// the registry lock (RegisterPeer holds it throughout, a first request's window scan briefly),
// then one peer's lock, then the locks of the distribution service. PeerAvailable, the reports
// and the rest of peer selection take no global lock; the slow-down sleeps holding none.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/model/snapshot.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/protocols/peer_tracking.pb.h"
#include "p2p/common/protocols/tracker_peer_tracking.pb.h"
#include "p2p/tracker/client/config/config_service.h"
#include "p2p/tracker/config/tracker_config.h"
#include "p2p/tracker/service/peer/collaborators.h"

namespace p2p::tracker::service::peer {

using p2p::common::model::peer_tracking::TimePoint;

// A piece number at or past this is refused when the entry's size is unknown (8 TiB of pieces).
inline constexpr int64_t kUnknownSizePieceLimit = int64_t{1} << 22;

// A heartbeat reply already encoded: the parts, in order, are the message's bytes. Parts are
// shared between replies and never change once made, so a reply may hand them on uncopied.
struct EncodedPeerAvailableReply {
  std::vector<std::shared_ptr<const std::string>> parts;

  std::string Flatten() const {
    size_t size = 0;
    for (const auto& p : parts) size += p->size();
    std::string out;
    out.reserve(size);
    for (const auto& p : parts) out += *p;
    return out;
  }
};

// A tracker node as peer selection offers it.
struct TrackerNode {
  std::string address;
  std::string nodeId;
  TimePoint lastSeen;
};

class PeerService {
 public:
  virtual ~PeerService() = default;

  virtual commons::Result<tracker_pb::ReportDeletedFileResponse> DeleteFile(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      std::string_view path) = 0;
  // Peer selection, for the start of a download: the peers of the requester's group (or of its
  // parent group when its group has no other peer) that were seen within the leeway and hold
  // the file or enough of it, shuffled and cut to maximumPeersPerFile. A first request may first
  // sleep up to 30 times rateLimitSleepMaximumMillis (no lock held; the context ends the sleep),
  // and, when the piece source holds the file with the same checksum, gets tracker nodes as
  // peers that hold every piece; the reply's size is recorded in the requester's entry.
  // Errors: the download token's refusal for the path as requested, "peer %s did not register
  // on this tracker", "illegal state: could not find registered peer %s".
  virtual commons::Result<tracker_pb::GetPeersInfoResponse> GetPeersInfo(
      const commons::Context& ctx, std::string_view peerUrl, std::string_view path,
      std::string_view checksum) = 0;
  // The same selection while a download runs: never sleeps, offers tracker nodes or records.
  virtual commons::Result<std::vector<tracker_pb::PeerInfo>> GetMorePeers(
      const commons::Context& ctx, std::string_view peerUrl, std::string_view path,
      std::string_view checksum) = 0;
  // The other tracker nodes seen within the leeway, shuffled, then this node as a fresh record.
  virtual std::vector<TrackerNode> TrackersToRandomList(const commons::Context& ctx) = 0;
  // Copies: the cache limits of the managed configuration (0 and 0 when it cannot be read) and
  // every file entry with its bitfield.
  virtual std::vector<PeerSnapshot> GetPeerSnapshots(const commons::Context& ctx,
                                                     bool aliveOnly) = 0;
  virtual int64_t GetPeersCount(bool aliveOnly) = 0;
  // Drains the queue of snapshots for this node's own report to its parent tracker.
  virtual std::vector<PeerSnapshot> NextSelfAvailableReport(const commons::Context& ctx) = 0;
  virtual commons::Result<tracker_pb::PeerAvailableResponse> PeerAvailable(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      int64_t peerConfigRevision, std::string_view parentUrl,
      const google::protobuf::RepeatedPtrField<tracker_pb::PeerAvailability>& children,
      const google::protobuf::RepeatedPtrField<tracker_pb::PeerDistributionStatus>& statuses) = 0;
  // PeerAvailable with the reply encoded, as the handler sends it; this default encodes
  // PeerAvailable's reply.
  virtual commons::Result<EncodedPeerAvailableReply> PeerAvailableEncoded(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      int64_t peerConfigRevision, std::string_view parentUrl,
      const google::protobuf::RepeatedPtrField<tracker_pb::PeerAvailability>& children,
      const google::protobuf::RepeatedPtrField<tracker_pb::PeerDistributionStatus>& statuses) {
    auto reply =
        PeerAvailable(ctx, timestamp, peerUrl, peerConfigRevision, parentUrl, children, statuses);
    if (!reply) return commons::Unexpected(reply.error());
    return EncodedPeerAvailableReply{
        {std::make_shared<const std::string>(reply->SerializeAsString())}};
  }
  virtual commons::Result<tracker_pb::PeerUnavailableResponse> PeerUnavailable(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl) = 0;
  // Empties the peer map (a new leader learns its peers afresh); tracker nodes, the report queue
  // and the path checksums stay.
  virtual void Refresh(const commons::Context& ctx) = 0;
  virtual commons::Result<tracker_pb::RegisterPeerResponse> RegisterPeer(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      const google::protobuf::RepeatedPtrField<tracker_pb::File>& files, std::string_view version,
      std::string_view group, std::string_view parentGroup) = 0;
  virtual commons::Result<tracker_pb::ReportFileResponse> ReportFile(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      std::string_view path, std::string_view checksum, std::string_view bitfield,
      int64_t size) = 0;
  virtual commons::Result<tracker_pb::ReportPieceResponse> ReportPiece(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      std::string_view path, std::string_view checksum, int64_t pieceNumber,
      std::string_view packageType) = 0;
  virtual commons::Result<tracker_pb::ReportTrackerPeerAvailableResponse> TrackerPeerAvailable(
      const commons::Context& ctx, std::string_view trackerUrl, std::string_view nodeId) = 0;
  // Merges snapshots from the parent tracker; nothing is queued.
  virtual void UpdatePeersAvailable(const commons::Context& ctx,
                                    const std::vector<PeerSnapshot>& snapshots) = 0;
};
using PeerServicePtr = std::shared_ptr<PeerService>;

// The start-up hands the new service through one of these and gives the result to every user:
// the tracker's returns it unchanged, the lean tracker's wraps it.
using PeerServiceFactory = std::function<PeerServicePtr(PeerServicePtr)>;

// The current time; injectable for tests.
using PeerClock = std::function<TimePoint()>;
TimePoint SystemNow();

// The first-request slow-down's sleep; injectable for tests. It must end early when the
// context ends (the default, SleepOnContext, does).
using PeerSleeper = std::function<void(const commons::Context& ctx, commons::Duration d)>;
void SleepOnContext(const commons::Context& ctx, commons::Duration d);

// Logger "peer-service". Seeds the shared random generator with the current time in ns.
// `pieceRetriever` may be null (the lean tracker has none).
PeerServicePtr NewPeerService(
    p2p::tracker::config::TrackerConfigPtr config, const p2p::common::LoggerBearer& bearer,
    std::shared_ptr<p2p::common::pieces::TrackerPieceRetrieverConsumer> pieceRetriever,
    p2p::common::authentication::CommonAuthServicePtr authClient,
    NetworkInspectServicePtr conductor, p2p::tracker::client::config::ServicePtr peerConfigService,
    DistributionServicePtr distributionService, PeerClock clock = SystemNow,
    PeerSleeper sleeper = SleepOnContext);

}  // namespace p2p::tracker::service::peer
