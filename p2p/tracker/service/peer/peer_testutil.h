// Collaborators of the peer registry for tests: a token check that refuses chosen peers, a
// managed configuration with a settable revision, a distribution service that records its calls,
// a clock that moves only when told, and a heartbeat reply as a peer reads it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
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
#include "p2p/common/pieces/piece.h"
#include "p2p/tracker/client/config/config_service.h"
#include "p2p/tracker/service/peer/collaborators.h"
#include "p2p/tracker/service/peer/peer_service.h"

namespace p2p::tracker::service::peer::testing {

// The registry writes a heartbeat reply's peer list and bundles as encoded fields: a peer sees
// them once the reply went over the wire, and so does a test.
inline tracker_pb::PeerAvailableResponse OnTheWire(const tracker_pb::PeerAvailableResponse& sent) {
  tracker_pb::PeerAvailableResponse read;
  read.ParseFromString(sent.SerializeAsString());
  return read;
}

// Passes every peer and download path except those refused.
class FakePeerAuth final : public p2p::common::authentication::CommonAuthService {
 public:
  commons::Status AssertDownloadPathMatchToken(const commons::Context&,
                                               std::string_view path) override {
    std::lock_guard lock(mu_);
    if (!refusedPaths_.contains(std::string(path))) return {};
    return commons::Unexpected(p2p::common::errors::UnauthorizedError(
        commons::Errorf("token scope doesn't match %s", path)));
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
  void RefusePath(std::string path) {
    std::lock_guard lock(mu_);
    refusedPaths_.insert(std::move(path));
  }

 private:
  std::mutex mu_;
  std::set<std::string> refused_;
  std::set<std::string> refusedPaths_;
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

// The slow-down's sleeper: records every sleep and, while held, keeps its sleepers waiting
// until Release (or their context ends).
class HoldingSleeper {
 public:
  PeerSleeper AsSleeper() {
    return [this](const commons::Context& ctx, commons::Duration d) {
      std::unique_lock lock(mu_);
      sleeps_.push_back(d);
      ++waiting_;
      changed_.notify_all();
      while (held_ && !ctx.Done()) changed_.wait_for(lock, std::chrono::milliseconds(20));
      --waiting_;
      changed_.notify_all();
    };
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits up to `limit` until `n` sleepers are held; false when they are not.
  bool AwaitWaiting(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ >= n; });
  }
  std::vector<commons::Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  int waiting_ = 0;
  std::vector<commons::Duration> sleeps_;
};

// A piece source that knows the files it is given and counts the file-info locks taken.
class FakePieceSource final : public p2p::common::pieces::TrackerPieceRetrieverConsumer {
 public:
  void Put(const std::string& name, int64_t size, std::vector<uint8_t> checksum) {
    auto info = std::make_shared<p2p::common::pieces::FileInfo>();
    info->Size = size;
    info->Checksum = std::move(checksum);
    std::lock_guard lock(mu_);
    files_[name] = std::move(info);
  }
  commons::Result<p2p::common::pieces::FileInfoPtr> FileInfoByFilename(
      const commons::Context&, std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = files_.find(std::string(name));
    if (it == files_.end()) return commons::Unexpected(commons::Errorf("no such file %s", name));
    return p2p::common::pieces::FileInfoPtr(it->second);
  }
  commons::Result<std::string> GetBinaryPartsByPathOrChecksum(
      const commons::Context&, std::span<const uint8_t>, std::string_view,
      std::span<const p2p::common::pieces::BlobPart>) override {
    return commons::Unexpected(commons::Errorf("no pieces here"));
  }
  p2p::common::pieces::FileInfoLockHandle FileInfoLock(const commons::Context&,
                                                       std::string_view) override {
    ++locksTaken;
    return fileLock;
  }

  std::atomic<int> locksTaken{0};
  // Returned by every FileInfoLock; a test locks it to stand for a file in its first computation.
  p2p::common::pieces::FileInfoLockHandle fileLock = std::make_shared<std::mutex>();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<p2p::common::pieces::FileInfo>> files_;
};

}  // namespace p2p::tracker::service::peer::testing
