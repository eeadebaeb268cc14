#include "p2p/tracker/rest/peers_routes.h"

#include <chrono>
#include <utility>

#include "p2p/common/errors/error_response.h"
#include "p2p/tracker/rest/router.h"

namespace p2p::tracker::rest {
namespace {

using p2p::common::model::peer_tracking::PeerSnapshot;
using p2p::common::model::peer_tracking::TimePoint;

// getTotalUsedFilesAndBytes
int64_t usedBytesOf(const PeerSnapshot& snapshot) {
  int64_t bytes = 0;
  for (const auto& file : snapshot.FileSnapshots) {
    if (file) bytes += file->GetSizeDownloaded();
  }
  return bytes;
}

}  // namespace

PeerStatus CalculateStatus(TimePoint lastSeen, commons::Duration leeway, TimePoint now) {
  return now - lastSeen <= leeway ? PeerStatus::Available : PeerStatus::Unavailable;
}

nlohmann::ordered_json CalculatePeers(
    const std::vector<PeerSnapshot>& snapshots, const p2p::tracker::config::TrackerConfig& config,
    p2p::tracker::service::peer::DistributionService& distribution, std::string_view bundleId,
    TimePoint now) {
  const commons::Duration leeway = config.GetMinimumPeerUnavailableLeeway();
  nlohmann::ordered_json peers = nlohmann::ordered_json::array();
  for (const PeerSnapshot& s : snapshots) {
    nlohmann::ordered_json cache;
    cache["used_files"] = s.FileSnapshots.size();
    cache["max_files"] = s.CacheMaxFiles;
    cache["used_bytes"] = usedBytesOf(s);
    cache["max_bytes"] = s.CacheMaxBytes;
    nlohmann::ordered_json peer;
    peer["id"] = s.Url;
    peer["parent_id"] = s.ParentUrl;
    peer["status"] = static_cast<int>(CalculateStatus(s.LastSeen, leeway, now));
    peer["last_seen"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(s.LastSeen.time_since_epoch())
            .count();
    peer["cache"] = std::move(cache);
    peer["group"] = s.Group;
    peer["parent_group"] = s.ParentGroup;
    peer["state"] = static_cast<int>(distribution.GetBundleStatePerPeer(s.Url, bundleId));
    peers.push_back(std::move(peer));
  }
  return peers;
}

// Written here rather than through JSON(): the keys keep their documented order.
void WriteOrderedJson(p2p::common::handler::InternalContext& c, int status,
                      const nlohmann::ordered_json& body) {
  platform::http::ResponseWriter& w = c.ResponseWriter();
  w.Headers().Set("Content-Type", std::string(kJsonContentType));
  w.SetStatus(status);
  (void)w.Write(p2p::common::errors::HtmlSafeJson(
      body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

Route GetPeersRoute(p2p::tracker::config::TrackerConfigPtr config,
                    p2p::tracker::service::peer::PeerServicePtr peerService,
                    p2p::tracker::service::peer::DistributionServicePtr distribution) {
  auto getPeers = [config = std::move(config), peerService = std::move(peerService),
                   distribution =
                       std::move(distribution)](p2p::common::handler::InternalContext& c) {
    const bool aliveOnly = c.Query("alive_only") == "true";
    auto snapshots = peerService->GetPeerSnapshots(c, aliveOnly);
    nlohmann::ordered_json body;
    body["peers"] = CalculatePeers(snapshots, *config, *distribution, c.Query("bundle_id"),
                                   p2p::tracker::service::peer::SystemNow());
    WriteOrderedJson(c, 200, body);
  };
  return Route{"GET", "/tracker/peers", true, std::move(getPeers)};
}

}  // namespace p2p::tracker::rest
