#include "p2p/client/peer/watch_folder/folder_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commons/crypto/primitives.h"
#include "p2p/client/peer/watch_folder/watch_testutil.h"
#include "p2p/client/storage/file/state_file.h"
#include "p2p/client/testing/tracker_test_base.h"

namespace p2p::client::peer::watch_folder {
namespace {

namespace fs = std::filesystem;
namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using namespace std::chrono_literals;
using client::testing::FakeTracker;
using storage::file::FileStatus;

constexpr auto kJournalDeadline = 10s;

std::string MetadataOf(const client::testing::JournalEntry& e, const std::string& key) {
  auto it = e.metadata.find(key);
  return it == e.metadata.end() ? "" : it->second;
}

std::string RawSha256(const std::string& content) {
  auto raw = commons::crypto::primitives::HexDecode(commons::crypto::primitives::Sha256Hex(content));
  return raw ? *raw : "";
}

// A running watcher over a watch folder in the product home, against the fake tracker over TLS,
// with a real state store and the default scan interval.
class FolderWatcherTest : public client::testing::TrackerTestBase {
 protected:
  void SetUp() override {
    TrackerTestBase::SetUp();
    watch_ = home_.Path() + "/watch";
  }
  void TearDown() override {
    if (close_) close_(ctx_);
  }

  // `statePath` empty: the default, outside the watch folder.
  void Start(const std::string& statePath = "") {
    auto b = Builder();
    b.WatchFolder(watch_).MaximumCallTimeoutMillis(5000);
    if (!statePath.empty()) b.StateFilePath(statePath);
    config_ = NewConfigService(b);
    store_ = storage::file::NewBitfieldStorageService(ctx_, config_, bearer_);
    auto root = tracker::NewTrackerConnector(
        tracker_pb::PeerTrackingResource::NewStub(TrustedTlsChannel()), tracker_->TlsAddress());
    trackerService_ = tracker::NewTrackerService(
        ctx_, config_, bearer_, store_, std::make_shared<client::testing::FixedRoots>(pki_->CaPem()),
        keys_, root, std::shared_ptr<common::bundles::Service>(common::bundles::NewService()));
    auto watcher = NewFolderWatcher(ctx_, config_, bearer_, store_, trackerService_, keys_);
    close_ = watcher->WatcherForWatchFolder(ctx_);
  }

  std::string At(const std::string& name) const { return watch_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const {
    fs::create_directories(fs::path(At(name)).parent_path());
    std::ofstream(At(name), std::ios::binary | std::ios::trunc) << content;
  }
  void Append(const std::string& name, const std::string& more) const {
    std::ofstream(At(name), std::ios::binary | std::ios::app) << more;
  }

  std::vector<tracker_pb::ReportFileRequest> Reports(const std::string& name = "") const {
    std::vector<tracker_pb::ReportFileRequest> out;
    for (const auto& e : tracker_->Calls("ReportFile")) {
      const auto& r = dynamic_cast<const tracker_pb::ReportFileRequest&>(*e.request);
      if (name.empty() || r.filename() == name) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> Deletions() const {
    std::vector<std::string> out;
    for (const auto& e : tracker_->Calls("ReportDeletedFile")) {
      out.push_back(dynamic_cast<const tracker_pb::ReportDeletedFileRequest&>(*e.request).filename());
    }
    return out;
  }
  // Waits until `name` has been reported `count` times in all.
  bool WaitForReports(const std::string& name, size_t count) const {
    const auto end = std::chrono::steady_clock::now() + kJournalDeadline;
    while (Reports(name).size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool WaitForDeletion(const std::string& name) const {
    const auto end = std::chrono::steady_clock::now() + kJournalDeadline;
    for (;;) {
      for (const auto& d : Deletions()) {
        if (d == name) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Every change made before it has been handled. A marker file seen in the same poll as the
  // last change may be reported first; a second marker, made once the first is reported, comes
  // from a later poll, and events are handled in order and the queue drained oldest first.
  void Settle() {
    for (int i = 0; i < 2; ++i) {
      const std::string name = "settle-" + std::to_string(++settles_);
      Write(name, "s");
      ASSERT_TRUE(WaitForReports(name, 1));
    }
  }

  std::map<std::string, storage::file::FileState> StateFile() const {
    std::map<std::string, storage::file::FileState> out;
    auto records = storage::file::ReadStateFile(config_->GetConfig()->GetStaticConfig()->GetStateFilePath());
    EXPECT_TRUE(records) << records.error().message();
    if (records) {
      for (auto& r : *records) {
        if (!r.Filename.starts_with("settle-")) out.emplace(r.Filename, r);
      }
    }
    return out;
  }

  std::string watch_;
  std::shared_ptr<testutil::SwitchableToken> keys_ =
      std::make_shared<testutil::SwitchableToken>("system-auth-1");
  config::ServicePtr config_;
  storage::file::BitfieldStorageServicePtr store_;
  tracker::TrackerServicePtr trackerService_;
  Closer close_;
  int settles_ = 0;
};

TEST_F(FolderWatcherTest, ANewOrChangedFileIsHashedRecordedAndReported) {
  Start();
  const std::string content((2 << 20) + 5, 'x');  // two pieces
  Write("sub/x.bin", content);
  ASSERT_TRUE(WaitForReports("sub/x.bin", 1));
  auto calls = tracker_->Calls("ReportFile");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(MetadataOf(calls[0], "system-auth"), "system-auth-1");
  auto report = Reports("sub/x.bin")[0];
  EXPECT_EQ(report.size(), static_cast<int64_t>(content.size()));
  EXPECT_EQ(report.checksum(), RawSha256(content));
  EXPECT_EQ(report.bitfield(), std::string("\x03", 1));
  auto state = StateFile();
  ASSERT_EQ(state.count("sub/x.bin"), 1u);
  EXPECT_EQ(state["sub/x.bin"].Status, FileStatus::kFileStatusFinished);
  EXPECT_EQ(state["sub/x.bin"].Size, static_cast<int64_t>(content.size()));

  // A change is reported again, with the token current at that time.
  keys_->Set("system-auth-2");
  Append("sub/x.bin", "more");
  ASSERT_TRUE(WaitForReports("sub/x.bin", 2));
  EXPECT_EQ(Reports("sub/x.bin")[1].size(), static_cast<int64_t>(content.size() + 4));
  EXPECT_EQ(MetadataOf(tracker_->Calls("ReportFile").back(), "system-auth"), "system-auth-2");

  // Written in many small steps: the writes of one scan make one report, so 40 writes over a few
  // scans make far fewer than 40 (the bound leaves room for a slow machine's late scans).
  for (int i = 0; i < 40; ++i) {
    Append("sub/x.bin", "y");
    std::this_thread::sleep_for(10ms);
  }
  Settle();
  const size_t more = Reports("sub/x.bin").size() - 2;
  EXPECT_GE(more, 1u);
  EXPECT_LT(more, 20u);
  EXPECT_EQ(Reports("sub/x.bin").back().size(), static_cast<int64_t>(content.size() + 44));
  EXPECT_TRUE(Deletions().empty());
}

TEST_F(FolderWatcherTest, AWorkFileIsNeverReportedAndItsRenameAnnouncesTheFinalName) {
  Start();
  Write("y.bin.downloading", "a");
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(60ms);
    Append("y.bin.downloading", "b");
  }
  Settle();
  EXPECT_TRUE(Reports("y.bin.downloading").empty());
  auto known = store_->FileStateIfExist(ctx_, "y.bin.downloading");
  ASSERT_TRUE(known);
  EXPECT_FALSE(known->has_value());

  fs::rename(At("y.bin.downloading"), At("y.bin"));
  ASSERT_TRUE(WaitForReports("y.bin", 1));
  EXPECT_EQ(Reports("y.bin")[0].checksum(), RawSha256("abbbbb"));
  Settle();
  EXPECT_TRUE(Deletions().empty());
}

TEST_F(FolderWatcherTest, ADeletedFileIsForgottenAndWithdrawn) {
  Write("old.bin", "present at start");
  Start();
  Write("sub/x.bin", "1");
  ASSERT_TRUE(WaitForReports("sub/x.bin", 1));
  ASSERT_EQ(StateFile().count("sub/x.bin"), 1u);

  fs::remove(At("sub/x.bin"));
  ASSERT_TRUE(WaitForDeletion("sub/x.bin"));
  EXPECT_EQ(StateFile().count("sub/x.bin"), 0u);
  EXPECT_EQ(MetadataOf(tracker_->Calls("ReportDeletedFile")[0], "system-auth"), "system-auth-1");

  // Unknown to the store (present before the watcher started): withdrawn all the same.
  fs::remove(At("old.bin"));
  ASSERT_TRUE(WaitForDeletion("old.bin"));
  EXPECT_TRUE(Reports("old.bin").empty());
}

TEST_F(FolderWatcherTest, ARenameOrMoveWithdrawsTheOldNameAndAnnouncesTheNewOne) {
  Start();
  Write("a.bin", "content");
  ASSERT_TRUE(WaitForReports("a.bin", 1));

  fs::rename(At("a.bin"), At("b.bin"));
  ASSERT_TRUE(WaitForReports("b.bin", 1));
  ASSERT_TRUE(WaitForDeletion("a.bin"));
  auto state = StateFile();
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state.begin()->first, "b.bin");

  fs::create_directories(At("sub"));
  fs::rename(At("b.bin"), At("sub/b.bin"));
  ASSERT_TRUE(WaitForReports("sub/b.bin", 1));
  ASSERT_TRUE(WaitForDeletion("b.bin"));
  state = StateFile();
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state.begin()->first, "sub/b.bin");
  EXPECT_EQ(state.begin()->second.FilePath, At("sub/b.bin"));

  // A folder renamed inside the tree moves every file in it.
  fs::rename(At("sub"), At("dir"));
  ASSERT_TRUE(WaitForReports("dir/b.bin", 1));
  ASSERT_TRUE(WaitForDeletion("sub/b.bin"));
  state = StateFile();
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state.begin()->first, "dir/b.bin");
  EXPECT_EQ(Reports("dir").size(), 0u);
}

TEST_F(FolderWatcherTest, DownloadsInProgressTheStateFileAndFoldersAreLeftAlone) {
  Start(watch_ + "/state");
  // A download in progress under the name of a file that then changes in the folder.
  const std::string piece = "piece";
  ASSERT_TRUE(store_->SavePieceAvailable(ctx_, "d.bin", At("d.bin.downloading"), 5, 0,
                                         std::span<const char>(piece.data(), piece.size())));
  Write("d.bin", "changed by hand");
  // Its sanitised path ("a-b.bin") names no file: skipped, as the tracker and peers know no other.
  Write("a b.bin", "1");
  fs::create_directories(At("folder/inner"));
  std::this_thread::sleep_for(150ms);
  // The store saves again (through its temporary file), and the file is touched by hand.
  ASSERT_TRUE(store_->SavePieceAvailable(ctx_, "e.bin", At("e.bin.downloading"), 5, 0,
                                         std::span<const char>(piece.data(), piece.size())));
  Append("state", "");
  ::utimensat(AT_FDCWD, At("state").c_str(), nullptr, 0);
  Settle();

  for (const auto& r : Reports()) {
    EXPECT_TRUE(r.filename().starts_with("settle-")) << r.filename();
  }
  EXPECT_TRUE(Deletions().empty());
  EXPECT_EQ(Log().Find(commons::log::Level::kWarn, "Watching error while generating to bitfield: ")
                .size(),
            1u);
  auto record = store_->FileStateIfExist(ctx_, "d.bin");
  ASSERT_TRUE(record && record->has_value());
  EXPECT_EQ((*record)->Status, FileStatus::kFileStatusDownloading);
}

TEST_F(FolderWatcherTest, AfterTheCloserNothingReachesTheTracker) {
  Start();
  Write("a.bin", "1");
  ASSERT_TRUE(WaitForReports("a.bin", 1));
  Write("b.bin", "2");  // maybe queued, maybe not yet seen
  close_(ctx_);
  close_(ctx_);
  const size_t calls = tracker_->Calls().size();
  Write("c.bin", "3");
  fs::remove(At("a.bin"));
  std::this_thread::sleep_for(1s);  // more than two scans
  EXPECT_EQ(tracker_->Calls().size(), calls);
}

TEST_F(FolderWatcherTest, AWatchFolderThatCannotBeMadeStopsThePeer) {
  std::ofstream(home_.Path() + "/blocker") << "a file, not a folder";
  watch_ = home_.Path() + "/blocker/watch";
  try {
    Start();
    FAIL() << "no panic";
  } catch (const commons::PanicError& e) {
    EXPECT_NE(std::string(e.what()).find("Could not create watch folder " + watch_ + ". "),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace p2p::client::peer::watch_folder
