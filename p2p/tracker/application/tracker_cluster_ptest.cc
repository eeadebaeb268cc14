// Tracker nodes, each in its own ferrant behind its own router of platform-sim, sharing one
// platform configuration store: who leads, who follows, and the leader-only REST route.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/testing/tracker_process_test.h"

namespace p2p::tracker::application {
namespace {

using nlohmann::json;
using standins::testing::FetchResponse;
using standins::testing::TrackerFixture;
using standins::testing::TrackerNode;

constexpr std::string_view kLeads = "Toggle leader triggered with self leader = true";
constexpr std::string_view kFollows = "Toggle leader triggered with self leader = false";

std::string HeaderOf(const FetchResponse& reply, std::string_view name) {
  for (const auto& [n, v] : reply.headers) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return "";
}

// The writes of "leader_tracker" that the store accepted.
int AcceptedLeaderWrites(const TrackerFixture& fixture) {
  auto journal = fixture.platform().Journal();
  EXPECT_TRUE(journal) << journal.error().message();
  if (!journal) return -1;
  int n = 0;
  for (const json& e : *journal) {
    if (e.value("surface", "") == "grpc" && e.value("method", "").ends_with("/SetConfig") &&
        e.value("code", json()).is_string() && e["code"] == "OK" &&
        e.value("text", "").find("leader_tracker") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

class TrackerClusterProcessTest : public standins::testing::TrackerProcessTest {
 protected:
  standins::testing::TrackerFixtureOptions FixtureOptions() const override {
    return {.nodes = {"n1", "n2"}};
  }
  FetchResponse Generate(const TrackerNode& node) const {
    auto reply = standins::testing::Fetch(
        {.method = "POST",
         .url = node.process().base_url() + "/api/v3/p2p/tracker/generate",
         .headers = {{"Authorization", AdminBearer()}},
         .timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : FetchResponse{};
  }
  std::string StoredJoinKey() const {
    auto record = fixture_->StoredRecord("p2p_join_key");
    EXPECT_TRUE(record) << record.error().message();
    return record && record->is_object() ? record->value("key", "") : "";
  }
};

TEST_F(TrackerClusterProcessTest, SecondNodeFollowsAndOnlyTheLeaderGeneratesAJoinKey) {
  TrackerNode* n1 = StartReadyNode({.node_id = "n1"});
  ASSERT_NE(n1, nullptr);
  ASSERT_TRUE(n1->WaitForTrackerLog(kLeads)) << n1->TrackerLog();
  TrackerNode* n2 = StartReadyNode({.node_id = "n2"});
  ASSERT_NE(n2, nullptr);
  ASSERT_TRUE(n2->WaitForTrackerLog(kFollows)) << n2->TrackerLog();
  EXPECT_EQ(n2->TrackerLog().find(kLeads), std::string::npos) << n2->TrackerLog();
  auto leader = fixture_->StoredRecord("leader_tracker");
  ASSERT_TRUE(leader) << leader.error().message();
  EXPECT_EQ(*leader, json({{"address", n1->self_address()}, {"node_id", "n1"}}));

  const std::string before = StoredJoinKey();
  auto generated = Generate(*n1);
  EXPECT_EQ(generated.status, 200) << generated.body;
  const json body = json::parse(generated.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << generated.body;
  const std::string key = body.value("join_key", "");
  EXPECT_EQ(key.size(), 32u) << key;
  EXPECT_NE(key, before);
  EXPECT_EQ(key, StoredJoinKey());

  // The follower forwards the route to the leader through its router and passes its answer.
  auto forwarded = Generate(*n2);
  EXPECT_EQ(forwarded.status, 200) << forwarded.body;
  const json second = json::parse(forwarded.body, nullptr, false);
  ASSERT_TRUE(second.is_object()) << forwarded.body;
  EXPECT_NE(second.value("join_key", ""), key);
  EXPECT_EQ(second.value("join_key", ""), StoredJoinKey());
  EXPECT_EQ(HeaderOf(forwarded, "Content-Type"), HeaderOf(generated, "Content-Type"));
}

TEST(TrackerClusterStartProcessTest, ThreeNodesStartingTogetherElectOneLeader) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto fixture = TrackerFixture::Start({.nodes = {"n1", "n2", "n3"}});
    ASSERT_TRUE(fixture) << fixture.error().message();
    std::vector<TrackerNode*> nodes;
    for (const char* id : {"n1", "n2", "n3"}) {
      auto node = (*fixture)->StartNode({.node_id = id});
      ASSERT_TRUE(node) << node.error().message();
      nodes.push_back(*node);
    }
    for (TrackerNode* node : nodes) {
      auto ready = node->process().WaitReady();
      ASSERT_TRUE(ready) << ready.error().message() << node->TrackerLog();
    }
    auto leader = (*fixture)->StoredRecord("leader_tracker");
    ASSERT_TRUE(leader) << leader.error().message();
    ASSERT_TRUE(leader->is_object()) << leader->dump();
    const std::string leaderId = leader->value("node_id", "");
    int leading = 0;
    for (TrackerNode* node : nodes) {
      const std::string log = node->TrackerLog();
      const bool leads = log.find(kLeads) != std::string::npos;
      const bool follows = log.find(kFollows) != std::string::npos;
      EXPECT_NE(leads, follows) << log;
      EXPECT_EQ(leads, node->node_id() == leaderId) << log;
      EXPECT_NE(log.find("High availability leader elected: {" + leader->value("address", "") +
                         " " + leaderId + "} is the cluster leader"),
                std::string::npos)
          << log;
      leading += leads ? 1 : 0;
    }
    EXPECT_EQ(leading, 1);
    EXPECT_EQ(AcceptedLeaderWrites(**fixture), 1);
    (*fixture)->KeepHomes(::testing::Test::HasFailure());
  }
}

}  // namespace
}  // namespace p2p::tracker::application
