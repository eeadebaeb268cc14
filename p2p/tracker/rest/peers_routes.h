// GET "/tracker/peers": the administrators' peer list, answered by the leader.
//
// Query: only "alive_only" exactly "true" lists just the peers seen within the leeway; "bundle_id"
// picks the release bundle whose state each peer shows. Reply 200
//   {"peers":[{"id","parent_id","status","last_seen","cache":{"used_files","max_files",
//              "used_bytes","max_bytes"},"group","parent_group","state"}, ...]}
// with "status" 3 (Available) or 2 (Unavailable), "last_seen" in Unix milliseconds, and an empty
// list, never null, when there are no peers.
//
// Thread safety: the route keeps no state; requests run concurrently.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "p2p/common/model/snapshot.h"
#include "p2p/tracker/config/tracker_config.h"
#include "p2p/tracker/rest/tracker_handler.h"
#include "p2p/tracker/service/peer/collaborators.h"
#include "p2p/tracker/service/peer/peer_service.h"

namespace p2p::tracker::rest {

enum class PeerStatus : int { Disabled = 1, Unavailable = 2, Available = 3 };

PeerStatus CalculateStatus(p2p::common::model::peer_tracking::TimePoint lastSeen,
                           commons::Duration leeway,
                           p2p::common::model::peer_tracking::TimePoint now);

// One "peers" entry per snapshot, in the given order.
nlohmann::ordered_json CalculatePeers(
    const std::vector<p2p::common::model::peer_tracking::PeerSnapshot>& snapshots,
    const p2p::tracker::config::TrackerConfig& config,
    p2p::tracker::service::peer::DistributionService& distribution, std::string_view bundleId,
    p2p::common::model::peer_tracking::TimePoint now);

// Writes `body` with its keys in their order, HTML-safe, as "application/json; charset=utf-8".
void WriteOrderedJson(p2p::common::handler::InternalContext& c, int status,
                      const nlohmann::ordered_json& body);

Route GetPeersRoute(p2p::tracker::config::TrackerConfigPtr config,
                    p2p::tracker::service::peer::PeerServicePtr peerService,
                    p2p::tracker::service::peer::DistributionServicePtr distribution);

}  // namespace p2p::tracker::rest
