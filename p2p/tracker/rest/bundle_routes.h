// The release-bundle routes and the group tree, all answered by the leader:
//
//   POST "/tracker/bundle"          {"release_bundle_signature","group_ids"} announces a bundle:
//        the token must verify with the managed configuration's releaseBundleKeys (403
//        otherwise), each file gets a Depotry download token asked with an administrator token;
//        200 without a body, 400 when a previous operation on the bundle is still under way.
//   POST "/tracker/bundle/delete"   the same body, announces the bundle's deletion.
//   POST "/tracker/distributionStatus"  every peer's statuses keyed by their field names
//        ("PeerUrl", "Statuses", ...), or null when none is recorded; the body is not read.
//   GET  "/tracker/groups"          the group tree with peer counts ("group_name", "group_id",
//        "children", "peers_total", "peers_healthy").
//   GET  "/tracker/bundles/versions/:release_bundle_name/:release_bundle_version"  the group tree
//        with that bundle's counters per group.
//   GET  "/tracker/bundles/groups/:group_id"  {"bundles":[...]}: the group's counters of every
//        bundle meant for it or for a group of a known peer.
// Empty lists ("bundles", a leaf's "children") are written as [].
//
// A bundle body is read up to 16 MiB; a longer one is answered 400, as a body that does not
// parse.
//
// Thread safety: the routes keep no state; requests run concurrently.
#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/bundles/release_bundle.h"
#include "p2p/tracker/client/config/config_service.h"
#include "p2p/tracker/rest/tracker_handler.h"
#include "p2p/tracker/service/distribution/distribution_service.h"
#include "p2p/tracker/service/peer/peer_service.h"

namespace p2p::tracker::rest {

inline constexpr size_t kMaxBundleBodyBytes = size_t{16} << 20;

// The message and the verified model of a bundle body, or the status to answer with its error.
struct ExtractedBundle {
  p2p::common::bundles::ReleaseBundleMessage message;
  p2p::common::bundles::ReleaseBundleModel model;
};
struct ExtractFailure {
  int status = 500;
  commons::Error error;
};

// extractReleaseBundleModel: the body as JSON (400), the keys decoded (500), the token verified
// (403).
std::variant<ExtractedBundle, ExtractFailure> ExtractReleaseBundleModel(
    std::string_view body, const p2p::common::bundles::KidToKeyMap& keys);

// The per-peer status records in their JSON form; null for none.
nlohmann::ordered_json DistributionStatusJson(
    const std::vector<p2p::tracker::service::topology::PeerStatusDto>& peers);

std::vector<Route> BundleRoutes(commons::log::LoggerPtr logger,
                                p2p::tracker::client::config::ServicePtr clientConfigService,
                                p2p::tracker::service::distribution::ServicePtr distribution,
                                p2p::tracker::service::peer::PeerServicePtr peerService,
                                p2p::common::access_wrapper::AccessWrapperPtr access);

}  // namespace p2p::tracker::rest
