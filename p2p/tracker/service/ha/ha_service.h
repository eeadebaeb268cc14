// The cluster service of a tracker node: the two records it keeps in the platform configuration
// store, the peer network's join key settled at start-up, the start-up contest for leadership,
// the switches between leader and follower, and the daemon that replaces a leader reported
// unreachable.
//
//   auto ha = NewHaService(ctx, bearer, config, access, platformConfig, connFactory);
//   auto key = ha->AttemptToWriteAndGetInitialJoinKey(ctx);   // under the start-up's retries
//   commons::SpawnDetached([ha, ctx] { ha->StartHaDaemon(ctx); });
//   auto leader = ha->CompeteOnLeaderPosition(ctx);            // once, after the listeners
//   ...
//   ha->StopHaDaemon();                                        // at shutdown
//
// Records (JSON objects in the store): "leader_tracker" {"address","node_id"} and
// "p2p_join_key" {"key"}. A node id or key that is empty or "null" counts as none. Reads fail as
// "getting config failed <cause>" with the call stack attached, also when the store answers
// neither an entry nor an error. Writes go through SetConfig on the entry read, so a write based on
// an older revision is refused by the store: the loser reads and follows the winner.
//
// Leadership: there is no heartbeat. A switch runs, under one lock, either every leader reaction
// or, for a follower, every follower reaction with a new connection of its own from the
// connection factory (the record is read afresh first); the first failure stops the later
// reactions. The leader switched to is cached also when a follower reaction failed. Reactions are
// registered by the components while they are built, from the start-up task only and before any
// switch; they run in registration order on every switch and must not call back into the
// switching operations (CompeteOnLeaderPosition, HandleStaleLeader).
//
// Revision protocol: a caller of the leader reads GetRevision before its call and, when the leader
// proves unreachable, hands that number to ReportErrorToDaemon. The daemon raises the revision
// each time it has read the record and again after each replacement, so only the first report
// about the current leader replaces it; an older one just makes the daemon read the record again.
//
// A service built without a connection factory (the lean tracker) is never a follower: a switch
// to another leader is refused with an error; it runs no daemon, and reports to it return at once.
//
// Thread safety: every operation may be called from any task, except the registrations (above).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "access/client/platform_config/platform_config_service.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/logging/logging.h"
#include "p2p/tracker/config/tracker_config.h"

namespace grpc {
class Channel;
}

namespace p2p::tracker::service::ha {

inline constexpr std::string_view kLeaderTrackerKey = "leader_tracker";
inline constexpr std::string_view kJoinKeyKey = "p2p_join_key";

struct LeaderDetails {
  std::string Address;  // "address": the leader's own address
  std::string NodeId;   // "node_id"
  bool IsLeader(std::string_view nodeId) const { return NodeId == nodeId; }
  // "{<address> <node id>}", as %v prints the record.
  std::string ToString() const { return "{" + Address + " " + NodeId + "}"; }
  bool operator==(const LeaderDetails&) const = default;
};

struct KeyDetails {
  std::string Key;  // "key": 32 lower-case hex digits
  bool operator==(const KeyDetails&) const = default;
};

// Empty or the text "null": no leader, no key.
bool IsUnset(std::string_view value);

using access_client::platform_config::ConfigEntity;

// A record as read, with the store's entry it came from (for a write based on its revision).
template <class T>
struct StoredRecord {
  T record;
  std::optional<ConfigEntity> entry;
};

// How a follower reaches the leader: a new client connection for each call.
using ConnFactory =
    std::function<commons::Result<std::shared_ptr<grpc::Channel>>(const LeaderDetails&)>;
// What a component does when this node becomes leader.
using LeaderReaction = std::function<void(const commons::Context&)>;
// What a component does when this node becomes a follower; it owns the connection it is given.
using FollowerReaction =
    std::function<void(const commons::Context&, std::shared_ptr<grpc::Channel>)>;

class HaService {
 public:
  virtual ~HaService() = default;

  // `ctx` with the outgoing gRPC metadata "x-tarvos-route-to" = the leader's node id added,
  // the record read on every call; metadata already there stays. A failed read is returned and
  // nothing is added.
  virtual commons::Result<commons::Context> AppendRouteToLeader(const commons::Context& ctx) = 0;
  // The configured joinKey when set (it replaces a different stored one), else the stored key,
  // else a new key that this node tries to store.
  virtual commons::Result<std::string> AttemptToWriteAndGetInitialJoinKey(
      const commons::Context& ctx) = 0;
  // Follows the leader the record names (untested), else writes itself; returns the leader.
  virtual commons::Result<LeaderDetails> CompeteOnLeaderPosition(const commons::Context& ctx) = 0;
  // Stores a new join key (refused with a configured joinKey) and returns the key read back:
  // another node's when it stored first, empty when nothing could be stored.
  virtual commons::Result<std::string> GenerateAndAttemptToSetJoinKey(
      const commons::Context& ctx, std::optional<ConfigEntity> entry) = 0;
  virtual commons::Result<StoredRecord<KeyDetails>> GetJoinKeyFromConfig(
      const commons::Context& ctx) = 0;
  virtual commons::Result<StoredRecord<LeaderDetails>> GetLeaderFromConfig(
      const commons::Context& ctx) = 0;
  // The daemon's current revision.
  virtual int64_t GetRevision(const commons::Context& ctx) = 0;
  // Switches to the leader of the record when it names another node than the cached leader. Many
  // callers that notice the same new leader switch once: a caller that arrives while that switch
  // runs waits for it and returns no error. The switching caller compares again under the switch
  // lock with the record read afresh, so a caller that read the record before another switch
  // never switches back. Before any leader is cached it waits for a running first switch and
  // compares then; with no switch ever run it does nothing. The error is the switch's (or a
  // read's).
  virtual commons::Status HandleStaleLeader(const commons::Context& ctx) = 0;
  virtual void RegisterLeaderHandler(const commons::Context& ctx, LeaderReaction reaction) = 0;
  virtual void RegisterProxyHandler(const commons::Context& ctx, FollowerReaction reaction) = 0;
  // Hands `revision` to the daemon: waits until the daemon takes it, the daemon stops, or `ctx`
  // ends; returns at once when no daemon runs (never started, stopped, or none for this service).
  // Callers do not learn the outcome.
  virtual void ReportErrorToDaemon(const commons::Context& ctx, int64_t revision) = 0;
  // Runs the daemon in the calling task until StopHaDaemon or the end of `ctx`: it reads the
  // record (a failed read is logged and read again after 1 s), raises the revision, waits for a
  // report, and on a report of the current revision writes this node as leader and switches to
  // whoever the store then names. Returns at once without a connection factory, when a daemon
  // already ran, or after an earlier StopHaDaemon.
  virtual void StartHaDaemon(const commons::Context& ctx) = 0;
  // Ends the daemon; before it started, makes a later StartHaDaemon return at once. Idempotent.
  virtual void StopHaDaemon() = 0;
  // The leader of the last switch; none before the first.
  virtual std::optional<LeaderDetails> CurrentLeader() const = 0;
};
using HaServicePtr = std::shared_ptr<HaService>;

// Registers the two records' factories with the store; takes the logger "ha-logger".
// `connFactory` may be empty (a service that is never switched to follower).
// `daemonReadPause` is the daemon's pause after a failed read of the leader record.
HaServicePtr NewHaService(const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
                          p2p::tracker::config::TrackerConfigPtr config,
                          p2p::common::access_wrapper::AccessWrapperPtr access,
                          access_client::platform_config::PlatformConfigServicePtr store,
                          ConnFactory connFactory,
                          commons::Duration daemonReadPause = std::chrono::seconds(1));

}  // namespace p2p::tracker::service::ha
