#include <set>
#include <unordered_set>
#include <utility>

#include "commons/base/format.h"
#include "p2p/tracker/service/topology/topology.h"

namespace p2p::tracker::service::topology {
namespace {

using RootNodeProvider = std::function<MapNode()>;
using DataProvider = std::function<void(MapNode&, const PeerSnapshot&)>;
// Every node of one built tree, by group name.
using MapNodes = std::map<std::string, std::unique_ptr<MapNode>>;

MapNode* nodeOf(MapNodes& nodes, const std::string& group) {
  auto& slot = nodes[group];
  if (!slot) {
    slot = std::make_unique<MapNode>();
    slot->GroupName = group;
  }
  return slot.get();
}

MapNodePtr buildTreeInternal(const std::string& rootGroupName,
                             const std::vector<PeerSnapshot>& snapshots,
                             const RootNodeProvider& rootProvider,
                             const DataProvider& dataProvider) {
  auto nodes = std::make_shared<MapNodes>();
  (*nodes)[rootGroupName] = std::make_unique<MapNode>(rootProvider());
  for (const PeerSnapshot& s : snapshots) {
    MapNode* current = nullptr;
    if (s.ParentGroup == s.Group) {
      current = nodeOf(*nodes, s.Group);
    } else {
      MapNode* parent = nodeOf(*nodes, s.ParentGroup);
      current = nodeOf(*nodes, s.Group);
      parent->Children[s.Group] = current;
    }
    dataProvider(*current, s);
  }
  MapNode* root = (*nodes)[rootGroupName].get();
  return MapNodePtr(std::move(nodes), root);
}

// `onPath` holds the groups from the root down to the node's parent.
GroupNodePtr toGroupNode(const MapNode& node, std::unordered_set<std::string>& onPath) {
  auto out = std::make_shared<GroupNode>();
  out->GroupName = node.GroupName;
  out->GroupId = node.GroupName;
  out->Total = node.Total;
  out->Healthy = node.Healthy;
  onPath.insert(node.GroupName);
  for (const auto& [name, child] : node.Children) {
    if (!child || onPath.contains(child->GroupName)) continue;
    out->Children.push_back(toGroupNode(*child, onPath));
  }
  onPath.erase(node.GroupName);
  return out;
}

GroupRBPtr toGroupRB(const MapNode& node, std::unordered_set<std::string>& onPath) {
  auto out = std::make_shared<GroupRB>();
  out->GroupName = node.GroupName;
  out->GroupId = node.GroupName;
  if (!node.DistributionStatuses.empty()) {
    out->DistributionStatus = node.DistributionStatuses.begin()->second;
  }
  onPath.insert(node.GroupName);
  for (const auto& [name, child] : node.Children) {
    if (!child || onPath.contains(child->GroupName)) continue;
    out->Children.push_back(toGroupRB(*child, onPath));
  }
  onPath.erase(node.GroupName);
  return out;
}

class TopologyService final : public Service {
 public:
  TopologyService(p2p::tracker::config::TrackerConfigPtr config,
                  p2p::tracker::service::peer::PeerClock clock)
      : root_(std::make_shared<GroupNode>()),
        trackerConfig_(std::move(config)),
        clock_(std::move(clock)) {
    root_->GroupName = trackerConfig_->GetSelfGroup();
  }

  MapNodePtr BuildTree(const std::string& rootGroupName,
                       const std::vector<PeerSnapshot>& snapshots) const override {
    // topologyRootNodeProvider: the tracker counts itself.
    auto rootProvider = [&] {
      return MapNode{.GroupName = trackerConfig_->GetSelfGroup(), .Total = 1, .Healthy = 1};
    };
    // topologyDataProvider
    auto dataProvider = [&](MapNode& node, const PeerSnapshot& s) {
      node.Total++;
      if (IsAvailable(s.LastSeen)) node.Healthy++;
    };
    return buildTreeInternal(rootGroupName, snapshots, rootProvider, dataProvider);
  }

  MapNodePtr BuildTreeWithRb(const std::string& rootGroupName,
                             const std::vector<PeerSnapshot>& snapshots,
                             const std::string& bundleName, const std::string& bundleVersion,
                             const StatusProvider& statusProvider) const override {
    auto rootProvider = [&] { return MapNode{.GroupName = trackerConfig_->GetSelfGroup()}; };
    const std::string key = commons::Sprintf("%s:%s", bundleName, bundleVersion);
    auto dataProvider = [&](MapNode& node, const PeerSnapshot& s) {
      DistributionStatus& status = node.DistributionStatuses[key];
      status.BundleName = bundleName;
      status.BundleVersion = bundleVersion;
      CountState(status, statusProvider(s.Url, key));
    };
    return buildTreeInternal(rootGroupName, snapshots, rootProvider, dataProvider);
  }

  GroupNodePtr Find(std::string_view groupId) const override { return FindFrom(groupId, root_); }

  GroupNodePtr FindFrom(std::string_view groupId, const GroupNodePtr& node) const override {
    std::unordered_set<const GroupNode*> onPath;
    return findFrom(groupId, node, onPath);
  }

  std::vector<GroupNodePtr> FindPath(std::string_view groupId, const GroupNodePtr& node,
                                     std::vector<GroupNodePtr> path) const override {
    std::vector<GroupNodePtr> chain;
    std::unordered_set<const GroupNode*> onPath;
    if (findChain(groupId, node, onPath, chain)) {
      path.insert(path.end(), chain.begin(), chain.end());
    }
    return path;
  }

  GroupNodePtr FindMinTree(const std::vector<std::string>& groupIds) const override {
    const std::set<std::string> wanted(groupIds.begin(), groupIds.end());
    std::unordered_set<const GroupNode*> onPath;
    return findMinTree(root_, wanted, onPath);
  }

  void AddGroupIfNeeded(const std::string& group, const std::string& parentGroup) override {
    GroupNodePtr parent = FindFrom(parentGroup, root_);
    if (!parent) return;
    auto node = std::make_shared<GroupNode>();
    node->GroupName = group;
    parent->Children.push_back(std::move(node));
  }

  bool IsAvailable(TimePoint lastSeen) const override {
    return clock_() - lastSeen <= trackerConfig_->GetMinimumPeerUnavailableLeeway();
  }

 private:
  using Visited = std::unordered_set<const GroupNode*>;

  static GroupNodePtr findFrom(std::string_view groupId, const GroupNodePtr& node,
                               Visited& onPath) {
    if (!node || onPath.contains(node.get())) return nullptr;
    if (node->GroupName == groupId) return node;
    onPath.insert(node.get());
    GroupNodePtr found;
    for (const auto& child : node->Children) {
      if ((found = findFrom(groupId, child, onPath))) break;
    }
    onPath.erase(node.get());
    return found;
  }

  // Fills `chain` found node first, up to `node`.
  static bool findChain(std::string_view groupId, const GroupNodePtr& node, Visited& onPath,
                        std::vector<GroupNodePtr>& chain) {
    if (!node || onPath.contains(node.get())) return false;
    bool found = node->GroupName == groupId;
    if (!found) {
      onPath.insert(node.get());
      for (const auto& child : node->Children) {
        if ((found = findChain(groupId, child, onPath, chain))) break;
      }
      onPath.erase(node.get());
    }
    if (found) chain.push_back(node);
    return found;
  }

  static GroupNodePtr findMinTree(const GroupNodePtr& node, const std::set<std::string>& wanted,
                                  Visited& onPath) {
    if (!node || onPath.contains(node.get())) return nullptr;
    onPath.insert(node.get());
    std::vector<GroupNodePtr> kept;
    for (const auto& child : node->Children) {
      if (auto copy = findMinTree(child, wanted, onPath)) kept.push_back(std::move(copy));
    }
    onPath.erase(node.get());
    if (kept.empty() && !wanted.contains(node->GroupName)) return nullptr;
    auto copy = std::make_shared<GroupNode>();
    copy->GroupName = node->GroupName;
    copy->Children = std::move(kept);
    return copy;
  }

  GroupNodePtr root_;
  p2p::tracker::config::TrackerConfigPtr trackerConfig_;
  p2p::tracker::service::peer::PeerClock clock_;
};

}  // namespace

ServicePtr NewService(p2p::tracker::config::TrackerConfigPtr config,
                      p2p::tracker::service::peer::PeerClock clock) {
  return std::make_shared<TopologyService>(std::move(config), std::move(clock));
}

void CountState(DistributionStatus& status, State state) {
  switch (state) {
    case State::Pending:
      status.DistributionsTargets++;
      break;
    case State::Inprogress:
      status.DistributionsTargets++;
      status.DistributionsInprogress++;
      break;
    case State::Done:
      status.DistributionsTargets++;
      status.DistributionsFinished++;
      break;
    case State::Served:
      status.DistributionsTargets++;
      status.DistributionsServed++;
      break;
    default:
      break;
  }
}

GroupNodePtr ConvertMapNodeToGroupNode(const MapNode& node) {
  std::unordered_set<std::string> onPath;
  return toGroupNode(node, onPath);
}

GroupRBPtr ConvertMapNodeToGroupRB(const MapNode& node) {
  std::unordered_set<std::string> onPath;
  return toGroupRB(node, onPath);
}

}  // namespace p2p::tracker::service::topology
