// Collaborators of the peer registry for tests: a token check that refuses chosen peers, a
// managed configuration with a settable revision, a distribution service that records its calls,
// and a clock that moves only when told.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commons/base/format.h"
#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/config/client_config.h"
#include "p2p/common/errors/http_errors.h"
#include "p2p/tracker/client/config/config_service.h"
#include "p2p/tracker/service/peer/collaborators.h"
#include "p2p/tracker/service/peer/peer_service.h"

namespace p2p::tracker::service::peer::testing {

// Passes every peer except those refused.
class FakePeerAuth final : public p2p::common::authentication::CommonAuthService {
 public:
  commons::Status AssertDownloadPathMatchToken(const commons::Context&, std::string_view) override {
    return {};
  }
  commons::Status AssertPeerSystemToken(const commons::Context&,
                                        std::string_view peerAddress) override {
    std::lock_guard lock(mu_);
    if (!refused_.contains(std::string(peerAddress))) return {};
    return commons::Unexpected(p2p::common::errors::UnauthorizedError(
        commons::Errorf("token subject isn't %s", peerAddress)));
  }
  void Refuse(std::string peer) {
    std::lock_guard lock(mu_);
    refused_.insert(std::move(peer));
  }

 private:
  std::mutex mu_;
  std::set<std::string> refused_;
};

class FakePeerConfig final : public p2p::tracker::client::config::Service {
 public:
  explicit FakePeerConfig(int64_t revision = 100, std::string bytes = "p2p:\n  peer: {}\n") {
    Publish(revision, std::move(bytes));
  }
  void Publish(int64_t revision, std::string bytes, int64_t maxFiles = 0, int64_t maxMb = 0) {
    auto meta = std::make_shared<p2p::common::config::ClientConfigMetaImpl>();
    meta->Revision = revision;
    meta->Config.P2P.Peer.MaximumFilesToKeep = maxFiles;
    meta->Config.P2P.Peer.MaximumMbToKeep = maxMb;
    auto snap = std::make_shared<const p2p::tracker::client::config::Snapshot>(
        p2p::tracker::client::config::Snapshot{std::move(meta), std::move(bytes)});
    std::lock_guard lock(mu_);
    snapshot_ = std::move(snap);
  }
  void Fail() {
    std::lock_guard lock(mu_);
    snapshot_.reset();
  }
  commons::Result<std::shared_ptr<const p2p::common::config::ClientConfig>> GetConfig()
      const override {
    auto s = GetSnapshot();
    if (!s) return commons::Unexpected(s.error());
    return p2p::tracker::client::config::Snapshot::ConfigOf(*s);
  }
  commons::Result<p2p::tracker::client::config::SnapshotPtr> GetSnapshot() const override {
    std::lock_guard lock(mu_);
    if (!snapshot_) return commons::Unexpected(commons::Errorf("no peer config was found"));
    return snapshot_;
  }
  commons::Status LoadInitial(const commons::Context&) override { return {}; }
  commons::Status Save(const commons::Context&, const p2p::common::config::P2p&) override {
    return {};
  }

 private:
  mutable std::mutex mu_;
  p2p::tracker::client::config::SnapshotPtr snapshot_;
};

// Records the file updates as "added <peer> <path>" and "deleted <peer> <path>"; answers the
// bundles it is given.
class RecordingDistribution final : public DistributionService {
 public:
  void UpdateBundles(std::string_view, std::string_view,
                     const std::vector<PeerSnapshot>&) override {}
  void UpdateChildrenData(
      const commons::Context&,
      const google::protobuf::RepeatedPtrField<tracker_pb::PeerDistributionStatus>&) override {}
  std::vector<p2p::common::bundles::InternalBundleDescriptorPtr> GetOngoingReleaseBundles(
      std::string_view, std::string_view) override {
    std::lock_guard lock(mu_);
    return bundles;
  }
  commons::Status UpdateFileAdded(const commons::Context&, std::string_view peerUrl,
                                  std::string_view path) override {
    record(commons::Sprintf("added %s %s", peerUrl, path));
    return {};
  }
  commons::Status UpdateFileDeleted(const commons::Context&, std::string_view peerUrl,
                                    std::string_view path) override {
    record(commons::Sprintf("deleted %s %s", peerUrl, path));
    return {};
  }
  p2p::common::bundles::State GetBundleStatePerPeer(std::string_view peerUrl,
                                                    std::string_view bundleId) override {
    return peerUrl == "p1" && bundleId == "rb:1" ? p2p::common::bundles::State::Done
                                                 : p2p::common::bundles::State::Unknown;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::vector<p2p::common::bundles::InternalBundleDescriptorPtr> bundles;

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Starts at 2026-01-01 00:00:00 UTC.
class ManualClock {
 public:
  TimePoint Now() const { return TimePoint(std::chrono::nanoseconds(now_.load())); }
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }
  PeerClock AsClock() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> now_{1767225600LL * 1000000000LL};
};

}  // namespace p2p::tracker::service::peer::testing
