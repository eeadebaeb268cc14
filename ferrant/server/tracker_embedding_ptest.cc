// ferrant with the tracker switch, against depotry-sim and platform-sim: when the tracker runs,
// when it does not, and what the slot behind "/api/v3/p2p/" answers then.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "standins/testing/tracker_process_test.h"

namespace ferrant::server {
namespace {

using nlohmann::json;
using standins::testing::TrackerNode;
using namespace std::chrono_literals;

class TrackerEmbeddingProcessTest : public standins::testing::TrackerProcessTest {};

// The fixture's own ground: ferrant joined through the router with the tracker off, the store
// and CA helpers of the sim.
TEST_F(TrackerEmbeddingProcessTest, TrackerOffServesNoTrackerAndTheFixtureWorks) {
  TrackerNode* node = StartReadyNode({.tracker_enabled = false});
  ASSERT_NE(node, nullptr);

  auto config = Get(*node, "/api/v3/p2p/configuration", AdminBearer());
  EXPECT_EQ(config.status, 200) << config.body;
  EXPECT_EQ(config.body, R"({"enabled":false})");
  auto join = Get(*node, "/api/v3/p2p/tracker/join", AdminBearer());
  EXPECT_EQ(join.status, 404);
  EXPECT_EQ(join.body, "404 page not found\n");
  EXPECT_EQ(node->TrackerLog(), "");

  auto absent = fixture_->StoredRecord("leader_tracker");
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_TRUE(absent->is_null()) << absent->dump();
  const json leader = {{"address", "localhost:1"}, {"node_id", "n9"}};
  ASSERT_TRUE(fixture_->SeedRecord("leader_tracker", leader, 3));
  auto seeded = fixture_->StoredRecord("leader_tracker");
  ASSERT_TRUE(seeded) << seeded.error().message();
  EXPECT_EQ(*seeded, leader);
  auto raw = fixture_->platform().Store("leader_tracker");
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ((*raw)["revision"], 3);

  auto ca = fixture_->CaPem();
  ASSERT_TRUE(ca) << ca.error().message();
  EXPECT_TRUE(ca->starts_with("-----BEGIN CERTIFICATE-----\n")) << *ca;
}

// "fs" keeps the tracker out even when it is enabled: the slot stays empty, while the
// configuration route still says that the tracker is enabled.
TEST_F(TrackerEmbeddingProcessTest, FsStoreStartsNoTracker) {
  TrackerNode* node = StartReadyNode({.blob_store_type = "fs"});
  ASSERT_NE(node, nullptr);

  for (const std::string& authorization : {AdminBearer(), std::string()}) {
    SCOPED_TRACE(authorization);
    auto join = Get(*node, "/api/v3/p2p/tracker/join", authorization);
    EXPECT_EQ(join.status, 404);
    EXPECT_EQ(join.body, "404 page not found\n");
  }
  auto config = Get(*node, "/api/v3/p2p/configuration", AdminBearer());
  EXPECT_EQ(config.status, 200) << config.body;
  EXPECT_EQ(config.body, R"({"enabled":true})");
  EXPECT_EQ(node->TrackerLog(), "");
  auto leader = fixture_->StoredRecord("leader_tracker");
  ASSERT_TRUE(leader) << leader.error().message();
  EXPECT_TRUE(leader->is_null()) << leader->dump();
}

// Without the router there is no access client for the tracker to use.
TEST_F(TrackerEmbeddingProcessTest, TrackerWithoutRouterEndsWithStatusOne) {
  TrackerNode* node = StartNode({.router_enabled_text = "false"});
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->process().WaitExit(60s), 1) << node->process().Output();
  const std::string log = node->process().ServiceLog();
  const size_t fatal = log.find("p2p tracker requires router.enabled=true");
  ASSERT_NE(fatal, std::string::npos) << log;
  EXPECT_NE(log.rfind("[FATAL]", fatal), std::string::npos) << log;
  EXPECT_EQ(node->TrackerLog(), "");
}

// ferrant's values for the tracker are defaults only: the tracker's own keys in system.yaml win
// (node id over depoNodeId, internalPort over internal.port, the latter with a warning).
TEST_F(TrackerEmbeddingProcessTest, TrackerKeysOfSystemYamlWinOverFerrantsDefaults) {
  const uint16_t internalPort = standins::testing::FreePort();
  TrackerNode* node = StartReadyNode(
      {.node_id = "n1",
       .tracker_yaml = "nodeId: tracker-7\ninternalPort: " + std::to_string(internalPort) + "\n"});
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->WaitForTrackerLog("This tracker is: " + node->self_address() + ", tracker-7"));

  auto leader = fixture_->StoredRecord("leader_tracker");
  ASSERT_TRUE(leader) << leader.error().message();
  EXPECT_EQ(*leader, json({{"address", node->self_address()}, {"node_id", "tracker-7"}}));

  const std::string trackerLog = node->TrackerLog();
  EXPECT_NE(trackerLog.find("Starting on localhost:" + std::to_string(internalPort)),
            std::string::npos)
      << trackerLog;
  const std::string log = node->process().ServiceLog();
  const size_t warning = log.find("ferrant.p2p.tracker.internalPort");
  ASSERT_NE(warning, std::string::npos) << log;
  const std::string line = log.substr(warning, log.find('\n', warning) - warning);
  EXPECT_NE(line.find("ferrant.p2p.tracker.internal.port"), std::string::npos) << line;
  EXPECT_NE(log.rfind("[WARN", warning), std::string::npos) << log;
}

}  // namespace
}  // namespace ferrant::server
