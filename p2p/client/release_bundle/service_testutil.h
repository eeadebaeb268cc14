// Release-bundle test helpers: a download-and-send service that records every call, counts the
// calls running at once, and can hold every call until released, fail one named path, or take a
// set time (every wait ends with the call's context); and a fixture with the real bundle map and
// file state store over a temporary folder, its settings pushed through the configuration
// service.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/base/format.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/peer/download/send/service.h"
#include "p2p/client/release_bundle/service_impl.h"
#include "p2p/common/bundles/release_bundle_map.h"

namespace p2p::client::release_bundle::testutil {

class FakeDownloadSend final : public peer::download::send::Service {
 public:
  struct Call {
    std::string clientAddress;
    std::string path;
    std::string target;
    bool reportTraffic = false;
    access_client::traceid_appender::Metadata metadata;
    bool contextEnded = false;  // the call returned because its context ended
  };

  commons::Status DownloadFromPeersAndSendToClient(const commons::Context& ctx,
                                                   const std::string& clientAddress,
                                                   const std::string& path,
                                                   const std::string& target,
                                                   peer::download::send::SendContentFunc,
                                                   bool reportTraffic) override {
    size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = calls_.size();
      calls_.push_back({clientAddress, path, target, reportTraffic,
                        access_client::traceid_appender::OutgoingMetadata(ctx), false});
      maxRunning_ = std::max(maxRunning_, ++running_);
      changed_.notify_all();
    }
    commons::Status result;
    if (path == failPath) {
      result = commons::Unexpected(commons::Error(commons::kinds::kInternal, "peer refused " + path));
    } else {
      auto wake = ctx.OnDone([this] {
        std::lock_guard lock(mu_);
        changed_.notify_all();
      });
      std::unique_lock lock(mu_);
      const auto until = std::chrono::steady_clock::now() + delay;
      changed_.wait_until(lock, until, [&] { return ctx.Done(); });
      changed_.wait(lock, [&] { return !holding_ || ctx.Done(); });
      if (ctx.Done()) {
        calls_[index].contextEnded = true;
        result = ctx.Check();
      }
    }
    std::lock_guard lock(mu_);
    --running_;
    ++finished_;
    changed_.notify_all();
    return result;
  }

  // Holds every call (also the running ones) until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    changed_.notify_all();
  }

  // Waits up to `limit` until `pred(calls)` holds; whether it did.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return pred(calls_, running_, finished_); });
  }
  bool WaitForStarted(size_t n) {
    return WaitFor([n](const auto& calls, size_t, size_t) { return calls.size() >= n; });
  }
  bool WaitForFinished(size_t n) {
    return WaitFor([n](const auto&, size_t, size_t finished) { return finished >= n; });
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t MaxRunning() const {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }

  // Set before the first call.
  std::string failPath;
  std::chrono::milliseconds delay{0};

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  size_t running_ = 0;
  size_t maxRunning_ = 0;
  size_t finished_ = 0;
  bool holding_ = false;
};

// The service under test with its real collaborators. Time-outs are the setting in minutes
// divided by 600 (1 minute = 100 ms).
class ServiceFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kTimeoutDivisor = 600;
  // Files of bundles are named "<repo>/<bundle name>/f<i>.bin" with token "token-<i>".
  static constexpr const char* kRepo = "generic-local";

  void SetUp() override {
    config_ = config::NewService(bearer_, config::ClientConfigBuilder()
                                              .StateFilePath(dir_.path() + "/state")
                                              .WatchFolder(WatchFolder())
                                              .Build());
    PushSettings(10, 300);
    store_ = storage::file::NewBitfieldStorageService(ctx_, config_, bearer_);
    map_ = common::bundles::NewReleaseBundleMap(
        [](const std::string&, common::bundles::State) { return commons::Status(); });
    service_ = MakeService();
  }
  void TearDown() override {
    fake_->Release();
    service_.reset();
  }

  virtual ServicePtr MakeService() {
    return NewServiceWithTokenAttacher(
        bearer_, fake_, store_,
        [](const commons::Context& ctx) {
          return access_client::traceid_appender::AppendToOutgoingContext(ctx, "system-auth",
                                                                           "sys-token");
        },
        config_, map_, Options{kTimeoutDivisor});
  }

  void PushSettings(int64_t workers, int64_t timeoutMins) {
    ASSERT_TRUE(config_->UpdateBytes(
        ctx_, ++revision_,
        commons::Sprintf("p2p:\n  peer:\n    numberOfDownloadReleaseBundleWorkers: %d\n"
                        "    releaseBundleDownloadTimeoutMins: %d\n",
                        workers, timeoutMins)));
  }

  std::string WatchFolder() const { return dir_.path() + "/watch"; }
  static std::string FilePath(const std::string& bundle, int i) {
    return commons::Sprintf("%s/%s/f%d.bin", kRepo, bundle, i);
  }

  static common::bundles::InternalBundleDescriptorPtr Bundle(
      const std::string& name, int files,
      common::bundles::Action action = common::bundles::Action::Add) {
    std::vector<common::bundles::ReleaseArtifact> artifacts;
    for (int i = 0; i < files; ++i) {
      artifacts.push_back({FilePath(name, i), "sum", commons::Sprintf("token-%d", i)});
    }
    return common::bundles::NewInternalBundleDescriptor(name, "1", std::move(artifacts), {}, "",
                                                        action);
  }

  void Announce(const common::bundles::InternalBundleDescriptorPtr& bundle) {
    service_->ProcessDistributedReleaseBundle(ctx_, bundle);
  }

  // Lines of the level containing `part`, waited for up to `limit` until there are `n`.
  std::vector<std::string> WaitForLines(commons::log::Level level, const std::string& part,
                                        size_t n = 1,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto lines = bearer_.logger->Find(level, part);
      if (lines.size() >= n || std::chrono::steady_clock::now() >= until) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::vector<std::string> Lines(commons::log::Level level, const std::string& part) {
    return bearer_.logger->Find(level, part);
  }

  commons::Context ctx_ = commons::Context::Background();
  commons::sysconfig::testutil::TempDir dir_;
  config::testutil::RecordingBearer bearer_;
  config::ServicePtr config_;
  int64_t revision_ = 0;
  storage::file::BitfieldStorageServicePtr store_;
  std::shared_ptr<common::bundles::ReleaseBundleMap> map_;
  std::shared_ptr<FakeDownloadSend> fake_ = std::make_shared<FakeDownloadSend>();
  ServicePtr service_;
};

}  // namespace p2p::client::release_bundle::testutil
