// The end-to-end rig of the peer network on one machine, written once for the process tests and
// for scripts (through the peer-rig program): depotry-sim and platform-sim sharing one token key,
// ferrant hosting the tracker in TLS mode on free loopback ports, and peers (A, B, C by default)
// each with a product home of its own.
//
//   auto rig = PeerRig::Start();
//   ASSERT_TRUE(rig) << rig.error().message();
//   Fetch({.url = (*rig)->peer("B").http_url() + "/api/v1/peer/download/" + path,
//          .headers = (*rig)->depotry().AuthHeaders()});
//
// Each peer's system.yaml names the tracker's TLS port as trackerUrl and its plain port as
// trackerInitialConnectionUrl, both on "localhost"; the join key the rig seeded for the tracker;
// gRPC and HTTP ports of its own with "localhost" self addresses; "http: true"; depotryUrl the
// sim's base URL followed by "/depotry". A peer is ready when its ping answers. Teardown sends
// SIGTERM to each peer (killing what does not end in time), then stops ferrant and the sims,
// all by pid; KeepHomes keeps every product home for a failed test.
//
// Thread safety: one owner, as TrackerFixture (the children die with the thread that started
// them).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "standins/testing/docker_registry.h"
#include "standins/testing/peer_process.h"
#include "standins/testing/tracker_fixture.h"

namespace standins::testing {

struct PeerRigOptions {
  std::vector<std::string> peers = {"A", "B", "C"};
  std::string peer_log_level = "debug";
  // More lines under "p2p: peer:" of every peer's system.yaml.
  std::string peer_yaml{};
  // More lines for one peer, after peer_yaml (for example its "selfGroup").
  std::map<std::string, std::string, std::less<>> yaml_of_peer{};
  // More lines under the tracker's "ferrant.p2p.tracker:".
  std::string tracker_yaml{};
  std::chrono::seconds ready_limit{90};
  // A docker-registry under depotry-sim's registry face; depotry-sim then takes Basic
  // credentials of kRigRegistryUser.
  bool docker_registry = false;
};

// "user:password" of depotry-sim when the rig runs a docker registry.
inline constexpr std::string_view kRigRegistryUser = "rig:rig-password";

class PeerRig {
 public:
  // Starts everything and waits until the tracker serves and every peer answers its ping.
  static commons::Result<std::unique_ptr<PeerRig>> Start(PeerRigOptions options = {});
  // SIGTERM to each peer, then ferrant and the sims.
  ~PeerRig();
  PeerRig(const PeerRig&) = delete;
  PeerRig& operator=(const PeerRig&) = delete;

  TrackerFixture& fixture() const { return *fixture_; }
  TrackerNode& tracker() const { return *tracker_; }
  DepotrySim& depotry() const { return fixture_->depotry(); }
  // Only with PeerRigOptions::docker_registry.
  DockerRegistry* registry() const { return registry_.get(); }
  PeerProcess& peer(std::string_view name) const;
  const std::string& join_key() const { return join_key_; }
  // What a peer named `name` would be started with; for a test that adds a peer of its own.
  PeerOptions PeerOptionsFor(std::string_view name) const;
  // Starts one more peer and waits for its ping.
  commons::Result<PeerProcess*> AddPeer(std::string name, PeerOptions options);
  // SIGTERM and wait (bounded), for the peer alone.
  std::optional<int> StopPeer(std::string_view name, std::chrono::seconds limit);

  void KeepHomes(bool keep);

 private:
  PeerRig() = default;

  PeerRigOptions options_;
  std::unique_ptr<DockerRegistry> registry_;
  std::unique_ptr<TrackerFixture> fixture_;
  TrackerNode* tracker_ = nullptr;
  std::string join_key_;
  std::vector<std::pair<std::string, std::unique_ptr<PeerProcess>>> peers_;
};

}  // namespace standins::testing
