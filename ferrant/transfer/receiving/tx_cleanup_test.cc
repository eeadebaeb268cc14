#include "ferrant/transfer/receiving/tx_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/transfer/receiving/tx_folder.h"
#include "ferrant/transfer/receiving/tx_lock.h"

namespace ferrant::transfer {
namespace {

namespace fs = std::filesystem;

using blob::testing::ListFolder;
using commons::sysconfig::testutil::TempDir;
// Entries of a transaction root with chosen modification times.
class CleanupTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::system_clock;

  void SetUp() override { txDir_ = root_.path() + "/tx"; }

  // A transaction folder (a part, a file in temp/) or a stray file, all modified at `modified`.
  void Make(const std::string& name, Clock::time_point modified, bool folder) {
    fs::path path = fs::path(txDir_) / name;
    if (folder) {
      fs::create_directories(path / "temp");
      std::ofstream(path / "part") << "x";
      std::ofstream(path / "temp/streaming.part") << "x";
      for (const char* inner : {"part", "temp/streaming.part", "temp"}) {
        Touch(name + "/" + inner, modified);
      }
    } else {
      fs::create_directories(txDir_);
      std::ofstream(path) << "x";
    }
    Touch(name, modified);
  }

  void Touch(const std::string& name, Clock::time_point modified) {
    fs::path path = fs::path(txDir_) / name;
    auto since = modified.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = secs.count();
    times[0].tv_nsec = times[1].tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  TempDir root_;
  std::string txDir_;
  TxLocks locks_;
  const Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1'700'000'000));
};

TEST_F(CleanupTest, APassRemovesEntriesAtLeastAsOldAsTheThreshold) {
  Make("old", now_ - std::chrono::seconds(61), true);
  Make("exactly", now_ - std::chrono::seconds(60), true);
  Make("young", now_ - std::chrono::seconds(59), true);
  Make("stray-file", now_ - std::chrono::hours(1), false);
  Make("future", now_ + std::chrono::hours(1), true);
  CleanTxDir(txDir_, locks_, 60, now_);
  EXPECT_EQ(ListFolder(txDir_), (std::vector<std::string>{"future", "young"}));
  EXPECT_TRUE(fs::exists(fs::path(txDir_) / "young/part"));
  EXPECT_EQ(locks_.Size(), 0u);

  CleanTxDir(root_.path() + "/missing", locks_, 60, now_);  // logged, nothing else
}

TEST_F(CleanupTest, AFolderIsAsOldAsItsNewestActivityAndOneInUseIsSkipped) {
  const auto old = now_ - std::chrono::seconds(61);
  const auto recent = now_ - std::chrono::seconds(10);
  enum Hold { kFree, kShared, kExclusive };
  struct Case {
    std::string name;
    std::string touched;  // below the folder, modified recently; empty: nothing
    Hold hold;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"all-old", "", kFree, false},
      {"part-streaming-in-temp", "temp/streaming.part", kFree, true},
      {"temp-folder-touched", "temp", kFree, true},
      {"part-file-touched", "part", kFree, true},
      {"uploading", "", kShared, true},
      {"finishing", "", kExclusive, true},
  };
  std::vector<TxLocks::Guard> held;
  for (const auto& c : cases) {
    Make(c.name, old, true);
    if (!c.touched.empty()) Touch(c.name + "/" + c.touched, recent);
    if (c.hold == kShared) held.push_back(locks_.LockShared(c.name));
    if (c.hold == kExclusive) held.push_back(locks_.Lock(c.name));
  }
  CleanTxDir(txDir_, locks_, 60, now_);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::path(txDir_) / c.name), c.kept) << c.name;
  }
  EXPECT_EQ(locks_.Size(), 2u);  // the pass left no entry of its own

  // Skipped, not forgotten: once free, the next pass takes them.
  held.clear();
  CleanTxDir(txDir_, locks_, 60, now_);
  EXPECT_FALSE(fs::exists(fs::path(txDir_) / "uploading"));
  EXPECT_FALSE(fs::exists(fs::path(txDir_) / "finishing"));
  EXPECT_TRUE(fs::exists(fs::path(txDir_) / "part-streaming-in-temp"));
}

TEST_F(CleanupTest, TheLoopWaitsOneIntervalBeforeEachPassAndEndsWithItsContext) {
  Make("old", now_ - std::chrono::seconds(10), true);
  std::vector<commons::Duration> sleeps;
  int passesWanted = 3;
  auto sleep = [&](const commons::Context&, commons::Duration d) {
    sleeps.push_back(d);
    // Nothing may have been removed before the first interval has passed.
    if (sleeps.size() == 1) {
      EXPECT_TRUE(fs::exists(fs::path(txDir_) / "old"));
    }
    return static_cast<int>(sleeps.size()) <= passesWanted;
  };
  int clockReads = 0;
  auto now = [&] {
    ++clockReads;
    return now_;
  };
  RunTxDirCleanup(commons::Context::Background(), txDir_, locks_, 5, 10, sleep, now);
  EXPECT_EQ(sleeps, std::vector<commons::Duration>(4, std::chrono::seconds(5)));
  EXPECT_EQ(clockReads, 3);
  EXPECT_FALSE(fs::exists(fs::path(txDir_) / "old"));

  for (int64_t interval : {0, -1}) {
    sleeps.clear();
    clockReads = 0;
    Make("kept", now_ - std::chrono::hours(100), true);
    RunTxDirCleanup(commons::Context::Background(), txDir_, locks_, interval, 10, sleep, now);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(clockReads, 0);
    EXPECT_TRUE(fs::exists(fs::path(txDir_) / "kept"));
  }
}

}  // namespace
}  // namespace ferrant::transfer
