#include "p2p/tracker/service/topology/topology.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "p2p/common/bundles/release_bundle_json.h"
#include "p2p/tracker/config/tracker_config_impl.h"

namespace p2p::tracker::service::topology {
namespace {

using namespace std::chrono_literals;

const TimePoint kNow = TimePoint(std::chrono::hours(1000));

PeerSnapshot Snap(std::string url, std::string group, std::string parent,
                  TimePoint lastSeen = kNow) {
  PeerSnapshot s;
  s.Url = std::move(url);
  s.Group = std::move(group);
  s.ParentGroup = std::move(parent);
  s.LastSeen = lastSeen;
  return s;
}

class TopologyTest : public ::testing::Test {
 protected:
  TopologyTest() {
    config->SelfGroup = "root";
    config->MinimumPeerUnavailableLeewayMillis = 30000;
    service = NewService(config, [] { return kNow; });
  }

  std::shared_ptr<p2p::tracker::config::TrackerConfigImpl> config =
      std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
  ServicePtr service;
};

// Group name to (total, healthy), walking the converted tree.
void Counts(const GroupNode& n, std::map<std::string, std::pair<int64_t, int64_t>>& out) {
  out[n.GroupName] = {n.Total, n.Healthy};
  for (const auto& c : n.Children) Counts(*c, out);
}

TEST_F(TopologyTest, BuildTreeCountsPeersPerGroup) {
  using Counted = std::map<std::string, std::pair<int64_t, int64_t>>;
  struct Case {
    const char* name;
    std::vector<PeerSnapshot> snapshots;
    Counted want;
  };
  const std::vector<Case> cases = {
      {"the root alone counts the tracker", {}, {{"root", {1, 1}}}},
      {"a child group, one peer within the leeway",
       {Snap("a", "B", "root"), Snap("b", "B", "root", kNow - 31s)},
       {{"root", {1, 1}}, {"B", {2, 1}}}},
      {"exactly the leeway still counts",
       {Snap("a", "B", "root", kNow - 30s)},
       {{"root", {1, 1}}, {"B", {1, 1}}}},
      {"peers of the root group raise the root", {Snap("a", "root", "root")}, {{"root", {2, 2}}}},
      {"a group naming itself as parent is not in the tree",
       {Snap("a", "X", "X")},
       {{"root", {1, 1}}}},
      {"a chain of groups",
       {Snap("a", "C", "B"), Snap("b", "B", "root")},
       {{"root", {1, 1}}, {"B", {1, 1}}, {"C", {1, 1}}}},
      {"a group under a parent-only group", {Snap("a", "C", "B")}, {{"root", {1, 1}}}},
  };
  for (const auto& c : cases) {
    auto tree = ConvertMapNodeToGroupNode(*service->BuildTree("root", c.snapshots));
    Counted got;
    Counts(*tree, got);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(tree->GroupId, "root") << c.name;
  }
}

TEST_F(TopologyTest, BuildTreeWithRbCountsStatesOfOneBundle) {
  const std::map<std::string, State> states = {{"p", State::Pending},
                                               {"d", State::Done},
                                               {"i", State::Inprogress},
                                               {"s", State::Served},
                                               {"u", State::Unknown}};
  auto provider = [&](const std::string& peer, const std::string& id) {
    EXPECT_EQ(id, "rb:1");
    return states.at(peer);
  };
  auto tree = ConvertMapNodeToGroupRB(*service->BuildTreeWithRb(
      "root",
      {Snap("p", "g1", "root"), Snap("d", "g1", "root"), Snap("i", "g2", "mid"),
       Snap("s", "g2", "mid"), Snap("u", "g2", "mid"), Snap("x", "mid", "root")},
      "rb", "1", [&](const std::string& peer, const std::string& id) {
        return peer == "x" ? State::Unknown : provider(peer, id);
      }));
  ASSERT_EQ(tree->Children.size(), 2u);
  // The root has no snapshot: an empty status.
  EXPECT_EQ(tree->DistributionStatus, DistributionStatus{});
  const GroupRB& g1 = *tree->Children[0];
  EXPECT_EQ(g1.GroupName, "g1");
  EXPECT_EQ(g1.DistributionStatus, (DistributionStatus{.BundleName = "rb",
                                                       .BundleVersion = "1",
                                                       .DistributionsTargets = 2,
                                                       .DistributionsFinished = 1}));
  const GroupRB& mid = *tree->Children[1];
  EXPECT_EQ(mid.GroupId, "mid");
  ASSERT_EQ(mid.Children.size(), 1u);
  EXPECT_EQ(mid.Children[0]->DistributionStatus, (DistributionStatus{.BundleName = "rb",
                                                                     .BundleVersion = "1",
                                                                     .DistributionsTargets = 2,
                                                                     .DistributionsInprogress = 1,
                                                                     .DistributionsServed = 1}));
}

TEST_F(TopologyTest, ParentOnlyGroupCarriesAnEmptyStatus) {
  auto tree = ConvertMapNodeToGroupRB(
      *service->BuildTreeWithRb("root", {Snap("a", "leaf", "mid"), Snap("b", "mid", "root")}, "rb",
                                "1", [](const std::string& peer, const std::string&) {
                                  return peer == "a" ? State::Pending : State::Unknown;
                                }));
  ASSERT_EQ(tree->Children.size(), 1u);
  // "mid" has a snapshot whose state is Unknown: named, nothing counted.
  EXPECT_EQ(tree->Children[0]->DistributionStatus.DistributionsTargets, 0);
  auto onlyParent = ConvertMapNodeToGroupRB(*service->BuildTreeWithRb(
      "root", {Snap("a", "leaf", "mid")}, "rb", "1",
      [](const std::string&, const std::string&) { return State::Pending; }));
  // "mid" only as a parent is cut off from the root; the root itself has an empty status.
  EXPECT_TRUE(onlyParent->Children.empty());
  EXPECT_EQ(onlyParent->DistributionStatus, DistributionStatus{});
  EXPECT_EQ(onlyParent->GroupId, "root");
}

TEST_F(TopologyTest, CycleThroughTheRootGivesAFiniteTreeAndReply) {
  // root -> A -> B -> root: the root reported as a child of its own descendant.
  const std::vector<PeerSnapshot> cycle = {Snap("a", "A", "root"), Snap("b", "B", "A"),
                                           Snap("r", "root", "B")};
  auto tree = ConvertMapNodeToGroupNode(*service->BuildTree("root", cycle));
  ASSERT_EQ(tree->Children.size(), 1u);
  ASSERT_EQ(tree->Children[0]->Children.size(), 1u);
  EXPECT_EQ(tree->Children[0]->Children[0]->GroupName, "B");
  EXPECT_TRUE(tree->Children[0]->Children[0]->Children.empty());
  const std::string reply = nlohmann::ordered_json(*tree).dump();
  EXPECT_EQ(
      reply,
      R"({"group_name":"root","group_id":"root","children":[{"group_name":"A","group_id":"A",)"
      R"("children":[{"group_name":"B","group_id":"B","children":[],"peers_total":1,)"
      R"("peers_healthy":1}],"peers_total":1,"peers_healthy":1}],"peers_total":2,)"
      R"("peers_healthy":2})");
  auto rb = ConvertMapNodeToGroupRB(*service->BuildTreeWithRb(
      "root", cycle, "rb", "1",
      [](const std::string&, const std::string&) { return State::Done; }));
  EXPECT_LT(nlohmann::json(*rb).dump().size(), 2000u);
}

TEST_F(TopologyTest, StaticTreeSearches) {
  EXPECT_EQ(service->FindMinTree({"nowhere"}), nullptr);
  auto rootOnly = service->FindMinTree({"root"});
  ASSERT_NE(rootOnly, nullptr);
  EXPECT_EQ(rootOnly->GroupName, "root");
  EXPECT_TRUE(rootOnly->Children.empty());

  service->AddGroupIfNeeded("a", "root");
  service->AddGroupIfNeeded("b", "a");
  service->AddGroupIfNeeded("c", "root");
  service->AddGroupIfNeeded("x", "missing");  // no such parent: nothing
  EXPECT_EQ(service->Find("x"), nullptr);
  ASSERT_NE(service->Find("b"), nullptr);
  auto root = service->Find("root");
  EXPECT_EQ(service->FindFrom("c", service->Find("a")), nullptr);

  auto path = service->FindPath("b", root, {});
  ASSERT_EQ(path.size(), 3u);
  EXPECT_EQ(path[0]->GroupName, "b");
  EXPECT_EQ(path[2]->GroupName, "root");
  EXPECT_EQ(service->FindPath("zz", root, {root}).size(), 1u);

  auto min = service->FindMinTree({"b"});
  ASSERT_NE(min, nullptr);
  ASSERT_EQ(min->Children.size(), 1u);
  EXPECT_EQ(min->Children[0]->GroupName, "a");
  EXPECT_EQ(min->Children[0]->Children[0]->GroupName, "b");
  EXPECT_TRUE(min->GroupId.empty());
}

TEST_F(TopologyTest, StaticSearchesStopAtACycle) {
  // Hand-made cycle: the searches must still end.
  auto root = service->Find("root");
  auto a = std::make_shared<GroupNode>();
  a->GroupName = "a";
  a->Children.push_back(root);
  root->Children.push_back(a);
  EXPECT_EQ(service->Find("nowhere"), nullptr);
  EXPECT_TRUE(service->FindPath("nowhere", root, {}).empty());
  auto min = service->FindMinTree({"a"});
  ASSERT_NE(min, nullptr);
  EXPECT_EQ(min->Children.size(), 1u);
  root->Children.clear();  // break the cycle for the leak checker
}

}  // namespace
}  // namespace p2p::tracker::service::topology
