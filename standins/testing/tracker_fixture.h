// The tracker hosted by ferrant, for process tests: depotry-sim and platform-sim sharing one token
// key, and per tracker node a ferrant with the router on, joined to the sim's router of its node,
// with the tracker's ports free loopback ports.
//
//   auto fixture = TrackerFixture::Start();                 // nodes {"n1"}
//   ASSERT_TRUE(fixture) << fixture.error().message();
//   auto node = (*fixture)->StartNode({.node_id = "n1"});
//   ASSERT_TRUE(node) << node.error().message();
//   ASSERT_TRUE((*node)->process().WaitReady()) << (*node)->TrackerLog();
//   ASSERT_TRUE((*node)->WaitForTrackerLog("Tracker is up and running"));
//   auto key = (*fixture)->StoredRecord("p2p_join_key");  // {"key":"..."} or null
//
// Each node's system.yaml holds, besides what FerrantOptions writes:
//   router.enabled "true", router.entrypoints.internalPort = the sim's router port of the node,
//   shared.security.joinKey = the installation join key that platform-sim was given,
//   ferrant.blobStoreType (default "dpst") and under ferrant.p2p.tracker: enabled, internal.port
//   (the port the router is told, which the tracker's internalPort defaults to), port,
//   insecurePort, selfAddress "localhost:<port>", forceInsecureServer, depotryUrl (default
//   depotry-sim's base URL), then the node's tracker_yaml.
// The connection file names depotry-sim with depoNodeId = the node id.
//
// Thread safety: one owner, as StandinProcess (the children die with the thread that started
// them). The sims' control calls may be made from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"
#include "standins/testing/depotry_sim.h"
#include "standins/testing/ferrant_process.h"
#include "standins/testing/platform_sim.h"
#include "standins/testing/token_keys.h"

namespace standins::testing {

struct TrackerFixtureOptions {
  // One router of platform-sim per node id ("--node <id>").
  std::vector<std::string> nodes = {"n1"};
  // More arguments of platform-sim.
  std::vector<std::string> platform_args{};
  // depotry-sim's --user and --registry (DepotrySimOptions), when not empty.
  std::string depotry_user{};
  std::string depotry_registry{};
};

struct TrackerNodeOptions {
  // depoNodeId of the connection file; the node whose router ferrant registers with.
  std::string node_id = "n1";
  bool tracker_enabled = true;
  bool force_insecure_server = true;
  std::string blob_store_type = "dpst";
  // router.enabled; "true" when not set.
  std::optional<std::string> router_enabled_text{};
  // The tracker's depotryUrl; depotry-sim's base URL when not set.
  std::optional<std::string> depotry_url{};
  // ferrant.port, and the tracker's main, plain and loopback ports; 0: a free port (kept over
  // restarts).
  uint16_t ferrant_port = 0;
  uint16_t port = 0;
  uint16_t insecure_port = 0;
  uint16_t internal_port = 0;
  // More lines under "ferrant.p2p.tracker:" (not repeating the keys above) and under
  // "ferrant:" (not "p2p:"), and other top-level sections.
  std::string tracker_yaml{};
  std::string ferrant_yaml{};
  std::string extra_yaml{};
  std::vector<std::pair<std::string, std::string>> env{};
  // Files written into the node's product home before it starts (FerrantOptions::home_files).
  std::vector<std::pair<std::string, std::string>> home_files{};
};

class TrackerFixture;

// One ferrant that hosts a tracker node.
class TrackerNode {
 public:
  FerrantProcess& process() { return *process_; }
  const FerrantProcess& process() const { return *process_; }
  const TrackerNodeOptions& options() const { return options_; }
  const std::string& node_id() const { return options_.node_id; }
  // The tracker's main (TLS unless forced plain), plain and loopback gRPC ports.
  uint16_t port() const { return options_.port; }
  uint16_t insecure_port() const { return options_.insecure_port; }
  uint16_t internal_port() const { return options_.internal_port; }
  // "localhost:<port>", the node's selfAddress.
  std::string self_address() const;

  std::string TrackerLog() const { return process_->TrackerLog(); }
  commons::Status WaitForTrackerLog(std::string_view text,
                                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    return process_->WaitForLog(text, limit, FerrantProcess::kTrackerLogFile);
  }
  // Kills the process and starts it again over the same home with `options`; ports left at 0
  // keep the node's ports.
  commons::Status Restart(TrackerNodeOptions options);

 private:
  friend class TrackerFixture;
  TrackerNode(const TrackerFixture& fixture, TrackerNodeOptions options)
      : fixture_(fixture), options_(std::move(options)) {}

  const TrackerFixture& fixture_;
  TrackerNodeOptions options_;
  std::unique_ptr<FerrantProcess> process_;
};

class TrackerFixture {
 public:
  static commons::Result<std::unique_ptr<TrackerFixture>> Start(TrackerFixtureOptions options = {});
  // Stops the nodes first, then the sims.
  ~TrackerFixture();
  TrackerFixture(const TrackerFixture&) = delete;
  TrackerFixture& operator=(const TrackerFixture&) = delete;

  DepotrySim& depotry() const { return *depotry_; }
  PlatformSim& platform() const { return *platform_; }
  const TestTokenKey& token_key() const { return *token_key_; }

  // Starts a ferrant for the node (ready or not: see FerrantProcess::WaitReady); the fixture
  // owns it.
  commons::Result<TrackerNode*> StartNode(TrackerNodeOptions options = {});
  // Free ports put in for those left at 0, as StartNode does; for a test that needs to know a
  // node's ports before it starts.
  static TrackerNodeOptions WithPorts(TrackerNodeOptions options);
  // What StartNode gives FerrantProcess for a node whose ports are set.
  FerrantOptions FerrantOptionsFor(const TrackerNodeOptions& options) const;
  const std::vector<std::unique_ptr<TrackerNode>>& nodes() const { return nodes_; }

  // An administrator's access token minted by platform-sim ("/_sim/tokens", preset "admin").
  commons::Result<std::string> AdminToken() const;
  // The "config" of a platform configuration record parsed as JSON; null when the record is
  // absent, empty or "null".
  commons::Result<nlohmann::json> StoredRecord(std::string_view key) const;
  // Seeds a record whose "config" is `config` as compact JSON, at `revision`.
  commons::Status SeedRecord(std::string_view key, const nlohmann::json& config,
                             int64_t revision = 1) const;
  // The access service's CA certificate in PEM, read from "/access/api/v1/cert/ca" with an
  // administrator token of a REST join.
  commons::Result<std::string> CaPem() const;

  // Whether the nodes' homes stay after the fixture goes (pass a test's HasFailure()).
  void KeepHomes(bool keep);

 private:
  TrackerFixture() = default;

  std::unique_ptr<TestTokenKey> token_key_;
  std::unique_ptr<DepotrySim> depotry_;
  std::unique_ptr<PlatformSim> platform_;
  std::vector<std::unique_ptr<TrackerNode>> nodes_;
};

}  // namespace standins::testing
