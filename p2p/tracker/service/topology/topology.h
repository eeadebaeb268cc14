// The group tree of the peer network, built from peer snapshots for one call: with each group's
// peer counts (BuildTree, for the REST view) or with one release bundle's counters per group
// (BuildTreeWithRb); and the static tree with its searches, which holds the tracker's own group
// alone unless AddGroupIfNeeded grows it.
//
//   auto topology = NewService(config);
//   GroupNodePtr tree = ConvertMapNodeToGroupNode(*topology->BuildTree(root, snapshots));
//
// A group links under every parent its snapshots name. Parent links can form a cycle that runs
// through the root (the root reported as a child of its own descendant); the conversions and the
// searches never enter a group that is already on the path from the root, so the cycle is cut
// there and every result is finite.
//
// Thread safety: BuildTree and BuildTreeWithRb keep nothing between calls and may run from any
// task at once. The static tree has no lock: AddGroupIfNeeded must not run beside a search.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/common/bundles/release_bundle.h"
#include "p2p/common/model/snapshot.h"
#include "p2p/tracker/config/tracker_config.h"
#include "p2p/tracker/service/peer/peer_service.h"

namespace p2p::tracker::service::topology {

using p2p::common::bundles::DistributionStatus;
using p2p::common::bundles::GroupNode;
using p2p::common::bundles::GroupRB;
using p2p::common::bundles::State;
using p2p::common::model::peer_tracking::PeerSnapshot;
using p2p::common::model::peer_tracking::TimePoint;
using GroupNodePtr = std::shared_ptr<GroupNode>;
using GroupRBPtr = std::shared_ptr<GroupRB>;

// A node of a tree under construction. A group's node is shared by every parent that names it;
// the tree that holds the node owns it (a MapNodePtr keeps its whole tree), so a cycle of groups
// holds no node alive by itself.
struct MapNode {
  std::string GroupName{};
  std::map<std::string, MapNode*> Children{};
  int Total = 0;    // peers counted in the group
  int Healthy = 0;  // of them seen within the leeway
  // By bundle key "name:version"; a tree is built for one bundle, so at most one entry.
  std::map<std::string, DistributionStatus> DistributionStatuses{};
};
using MapNodePtr = std::shared_ptr<MapNode>;

// The state of one bundle (by id "name:version") at one peer (by URL).
using StatusProvider =
    std::function<State(const std::string& peerUrl, const std::string& bundleId)>;

class Service {
 public:
  virtual ~Service() = default;

  // Peer counts per group; the root counts the tracker itself (1 and 1).
  virtual MapNodePtr BuildTree(const std::string& rootGroupName,
                               const std::vector<PeerSnapshot>& snapshots) const = 0;
  // One bundle's counters per group, from each peer's state as `statusProvider` gives it.
  virtual MapNodePtr BuildTreeWithRb(const std::string& rootGroupName,
                                     const std::vector<PeerSnapshot>& snapshots,
                                     const std::string& bundleName,
                                     const std::string& bundleVersion,
                                     const StatusProvider& statusProvider) const = 0;

  // The static tree's node of the group, or null.
  virtual GroupNodePtr Find(std::string_view groupId) const = 0;
  // The first node of the group depth first from `node` (itself included), or null.
  virtual GroupNodePtr FindFrom(std::string_view groupId, const GroupNodePtr& node) const = 0;
  // `path` with the chain from the group's node up to `node` appended (found node first), or
  // `path` unchanged when the group is not below `node`.
  virtual std::vector<GroupNodePtr> FindPath(std::string_view groupId, const GroupNodePtr& node,
                                             std::vector<GroupNodePtr> path) const = 0;
  // A copy of the static tree keeping only the wanted groups and their ancestors, each node with
  // its group name and kept children only; null when nothing is kept.
  virtual GroupNodePtr FindMinTree(const std::vector<std::string>& groupIds) const = 0;
  // Appends a leaf for `group` under `parentGroup` when the parent is in the static tree; a group
  // already present elsewhere is not looked for.
  virtual void AddGroupIfNeeded(const std::string& group, const std::string& parentGroup) = 0;
  // Seen within the tracker's leeway.
  virtual bool IsAvailable(TimePoint lastSeen) const = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// The static tree's root is the tracker's own group (GetSelfGroup).
ServicePtr NewService(
    p2p::tracker::config::TrackerConfigPtr config,
    p2p::tracker::service::peer::PeerClock clock = p2p::tracker::service::peer::SystemNow);

// Adds one peer in `state` to the counters: every state but Unknown counts as a target, and
// Inprogress, Done and Served count in their own counter too; other values count nothing.
void CountState(DistributionStatus& status, State state);

// Depth first, children in name order; a group already on the path from the root is left out.
GroupNodePtr ConvertMapNodeToGroupNode(const MapNode& node);
// As above; a node without a distribution status gets an empty one.
GroupRBPtr ConvertMapNodeToGroupRB(const MapNode& node);

}  // namespace p2p::tracker::service::topology
