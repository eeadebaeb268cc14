// The cluster service of a tracker node: the two records it keeps in the platform configuration
// store, the peer network's join key settled at start-up and the start-up contest for leadership.
//
//   auto ha = NewHaService(ctx, bearer, config, access, platformConfig, connFactory);
//   auto key = ha->AttemptToWriteAndGetInitialJoinKey(ctx);   // under the start-up's retries
//   auto leader = ha->CompeteOnLeaderPosition(ctx);            // once, after the listeners
//
// Records (JSON objects in the store): "leader_tracker" {"address","node_id"} and
// "p2p_join_key" {"key"}. A node id or key that is empty or "null" counts as none. Reads fail as
// "getting config failed <cause>" with the call stack attached, also when the store answers
// neither an entry nor an error. Writes go through SetConfig on the entry read, so a write based on
// an older revision is refused by the store: the loser reads and follows the winner.
//
// Leadership reactions are registered by the components while they are built (start-up task
// only, before any switch) and run in registration order on every switch; switches are serialised.
//
// Thread safety: every operation may be called from any task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "access/client/platform_config/platform_config_service.h"
#include "commons/base/context.h"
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
  virtual void RegisterLeaderHandler(const commons::Context& ctx, LeaderReaction reaction) = 0;
  virtual void RegisterProxyHandler(const commons::Context& ctx, FollowerReaction reaction) = 0;
  // The leader of the last switch; none before the first.
  virtual std::optional<LeaderDetails> CurrentLeader() const = 0;
};
using HaServicePtr = std::shared_ptr<HaService>;

// Registers the two records' factories with the store; takes the logger "ha-logger".
// `connFactory` may be empty (a service that is never switched to follower).
HaServicePtr NewHaService(const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
                          p2p::tracker::config::TrackerConfigPtr config,
                          p2p::common::access_wrapper::AccessWrapperPtr access,
                          access_client::platform_config::PlatformConfigServicePtr store,
                          ConnFactory connFactory);

}  // namespace p2p::tracker::service::ha
