#include "standins/testing/peer_rig.h"

#include <signal.h>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"

namespace standins::testing {

commons::Result<std::unique_ptr<PeerRig>> PeerRig::Start(PeerRigOptions options) {
  std::unique_ptr<PeerRig> rig(new PeerRig());
  rig->options_ = std::move(options);
  TrackerFixtureOptions fixtureOptions;
  if (rig->options_.docker_registry) {
    auto registry = DockerRegistry::Start();
    if (!registry) return commons::Unexpected(registry.error());
    rig->registry_ = std::move(*registry);
    fixtureOptions.depotry_user = std::string(kRigRegistryUser);
    fixtureOptions.depotry_registry = rig->registry_->base_url();
  }
  auto fixture = TrackerFixture::Start(std::move(fixtureOptions));
  if (!fixture) return commons::Unexpected(fixture.error());
  rig->fixture_ = std::move(*fixture);

  // The peer network's key, seeded before the tracker reads it.
  auto random = commons::crypto::primitives::RandomBytes(16);
  if (!random) return commons::Unexpected(random.error());
  rig->join_key_ = commons::crypto::primitives::HexEncode(*random);
  if (auto seeded = rig->fixture_->SeedRecord("p2p_join_key", {{"key", rig->join_key_}});
      !seeded) {
    return commons::Unexpected(seeded.error());
  }
  auto node = rig->fixture_->StartNode({.node_id = "n1",
                                        .force_insecure_server = false,
                                        .tracker_yaml = rig->options_.tracker_yaml});
  if (!node) return commons::Unexpected(node.error());
  rig->tracker_ = *node;
  if (auto up = rig->tracker_->WaitForTrackerLog("Tracker is up and running",
                                                 rig->options_.ready_limit);
      !up) {
    return commons::Unexpected(up.error());
  }
  for (const std::string& name : rig->options_.peers) {
    if (auto peer = rig->AddPeer(name, rig->PeerOptionsFor(name)); !peer) {
      return commons::Unexpected(peer.error());
    }
  }
  return rig;
}

PeerRig::~PeerRig() {
  for (auto& [name, peer] : peers_) peer->Signal(SIGTERM);
  for (auto& [name, peer] : peers_) {
    if (!peer->WaitExit(std::chrono::seconds(30))) peer->Kill();
  }
  peers_.clear();
  fixture_.reset();
}

PeerProcess& PeerRig::peer(std::string_view name) const {
  for (const auto& [n, p] : peers_) {
    if (n == name) return *p;
  }
  std::abort();  // a test names only the peers it started
}

PeerOptions PeerRig::PeerOptionsFor(std::string_view name) const {
  auto own = options_.yaml_of_peer.find(name);
  return {.tracker_url = "localhost:" + std::to_string(tracker_->port()),
          .tracker_initial_url = "localhost:" + std::to_string(tracker_->insecure_port()),
          .join_key = join_key_,
          .depotry_url = depotry().base_url() + "/depotry",
          .log_level = options_.peer_log_level,
          .peer_yaml = options_.peer_yaml +
                       (own == options_.yaml_of_peer.end() ? std::string() : own->second)};
}

commons::Result<PeerProcess*> PeerRig::AddPeer(std::string name, PeerOptions options) {
  auto peer = PeerProcess::Start(std::move(options));
  if (!peer) return commons::Unexpected(peer.error());
  PeerProcess* started = peer->get();
  peers_.emplace_back(name, std::move(*peer));
  if (auto ready = started->WaitReady(options_.ready_limit); !ready) {
    return commons::Unexpected(commons::Errorf("peer %s: %+v\n%s", name, ready.error(),
                                               started->Output()));
  }
  return started;
}

std::optional<int> PeerRig::StopPeer(std::string_view name, std::chrono::seconds limit) {
  PeerProcess& p = peer(name);
  p.Signal(SIGTERM);
  return p.WaitExit(limit);
}

void PeerRig::KeepHomes(bool keep) {
  for (auto& [name, peer] : peers_) peer->KeepHome(keep);
  if (fixture_) fixture_->KeepHomes(keep);
}

}  // namespace standins::testing
