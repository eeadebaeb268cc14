// The folder watcher's three tasks against a tracker client in memory (no gRPC call), so that a
// ThreadSanitizer run sees only the watcher, the change queue and the state store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/peer/watch_folder/folder_watcher.h"
#include "p2p/client/peer/watch_folder/watch_testutil.h"

namespace p2p::client::peer::watch_folder {
namespace {

namespace fs = std::filesystem;
namespace tpb = com::tarvos::p2p::v1::tracker;
using namespace std::chrono_literals;
using commons::Context;

// Records the names of ReportFile and DeleteFile; every other call is unused here.
class JournalTracker final : public tracker::TrackerService {
 public:
  void Close(const Context&) override {}
  commons::Status DeleteFile(const Context&, const std::string& name) override {
    std::lock_guard lock(mu_);
    ++calls_;
    deleted_.push_back(name);
    return {};
  }
  commons::Result<tpb::GetMorePeersResponse> MorePeers(const Context&,
                                                       const tpb::GetMorePeersRequest&) override {
    return tpb::GetMorePeersResponse();
  }
  commons::Result<tpb::GetPeersInfoResponse> PeersInfo(const Context&,
                                                       const tpb::GetPeersInfoRequest&) override {
    return tpb::GetPeersInfoResponse();
  }
  commons::Status RegisterOnTracker(const Context&) override { return {}; }
  commons::Status ReportFile(const Context&, std::span<const uint8_t>, int64_t,
                             const std::string& name, std::span<const uint8_t>) override {
    std::lock_guard lock(mu_);
    ++calls_;
    reported_.insert(name);
    return {};
  }
  commons::Status ReportPiece(const Context&, std::span<const uint8_t>, const std::string&,
                              int) override {
    return {};
  }
  void QueuePieceReport(const Context&, std::span<const uint8_t>, const std::string&,
                        int) override {}
  void SetCompanionTracker(const Context&, common::bridge::LeanTrackerServicePtr) override {}
  void SetObserver(const Context&, tracker::AvailabilityReporterObserverPtr) override {}
  void SetReleaseBundleConsumer(const Context&, tracker::ReleaseBundleConsumer) override {}

  size_t Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool Reported(const std::string& name) const {
    std::lock_guard lock(mu_);
    return reported_.contains(name);
  }
  std::vector<std::string> Deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
  }

 private:
  mutable std::mutex mu_;
  size_t calls_ = 0;
  std::set<std::string> reported_;
  std::vector<std::string> deleted_;
};

class FolderWatcherConcurrencyTest : public ::testing::Test {
 protected:
  void Start() {
    watch_ = home_.Path() + "/watch";
    config_ = config::NewService(bearer_, config::ClientConfigBuilder()
                                              .ServiceHome(home_.Home())
                                              .WatchFolder(watch_)
                                              .WatchFolderScanIntervalMillis(40)
                                              .Build());
    store_ = storage::file::NewBitfieldStorageService(ctx_, config_, bearer_);
    auto watcher = NewFolderWatcher(ctx_, config_, bearer_, store_, tracker_, keys_);
    close_ = watcher->WatcherForWatchFolder(ctx_);
  }
  void TearDown() override {
    if (close_) close_(ctx_);
  }

  void Write(const std::string& name, const std::string& content) const {
    fs::create_directories(fs::path(watch_ + "/" + name).parent_path());
    std::ofstream(watch_ + "/" + name, std::ios::binary | std::ios::trunc) << content;
  }
  bool WaitReported(const std::string& name) const {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!tracker_->Reported(name)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  config::testutil::TempPeerHome home_;
  config::testutil::RecordingBearer bearer_;
  Context ctx_ = Context::Background();
  std::string watch_;
  config::ServicePtr config_;
  storage::file::BitfieldStorageServicePtr store_;
  std::shared_ptr<JournalTracker> tracker_ = std::make_shared<JournalTracker>();
  std::shared_ptr<testutil::SwitchableToken> keys_ =
      std::make_shared<testutil::SwitchableToken>("t");
  Closer close_;
};

// Writers in folders of their own create, change, rename and delete files while the token
// changes; once all is handled the store holds exactly the files left.
TEST_F(FolderWatcherConcurrencyTest, BusyFolderEndsInStep) {
  Start();
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([this, w] {
      const std::string dir = "w" + std::to_string(w) + "/";
      for (int i = 0; i < 8; ++i) {
        const std::string name = dir + "f" + std::to_string(i);
        Write(name, "v1");
        std::this_thread::sleep_for(7ms);
        Write(name, "v22");
        if (i % 3 == 0) fs::remove(watch_ + "/" + name);
        if (i % 3 == 1) fs::rename(watch_ + "/" + name, watch_ + "/" + name + ".moved");
        keys_->Set("t" + std::to_string(i));
      }
    });
  }
  for (auto& t : writers) t.join();
  // The second marker comes from a later poll than every change, so all are handled before it.
  for (const char* marker : {"marker1", "marker2"}) {
    Write(marker, "m");
    ASSERT_TRUE(WaitReported(marker));
  }

  auto [names, paths] = store_->KnownFiles(ctx_);
  std::set<std::string> known(names.begin(), names.end());
  known.erase("marker1");
  known.erase("marker2");
  std::set<std::string> expected;
  for (int w = 0; w < 3; ++w) {
    for (int i = 0; i < 8; ++i) {
      const std::string name = "w" + std::to_string(w) + "/f" + std::to_string(i);
      if (i % 3 == 1) expected.insert(name + ".moved");
      if (i % 3 == 2) expected.insert(name);
    }
  }
  EXPECT_EQ(known, expected);
}

// Closing while changes pour in: the closer waits for every task, and nothing reaches the
// tracker afterwards.
TEST_F(FolderWatcherConcurrencyTest, CloseWhileBusy) {
  Start();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      Write("f" + std::to_string(i % 150), std::to_string(i));
      if (i % 10 == 9) fs::remove(watch_ + "/f" + std::to_string(i % 150 - 5));
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(WaitReported("f0"));
  std::thread closer([&] { close_(ctx_); });
  close_(ctx_);
  closer.join();
  const size_t calls = tracker_->Calls();
  std::this_thread::sleep_for(150ms);
  stop = true;
  writer.join();
  EXPECT_EQ(tracker_->Calls(), calls);
}

}  // namespace
}  // namespace p2p::client::peer::watch_folder
