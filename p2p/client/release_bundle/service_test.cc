#include "p2p/client/release_bundle/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "p2p/client/release_bundle/service_testutil.h"
#include "p2p/client/storage/file/state_file.h"

namespace p2p::client::release_bundle {
namespace {

using commons::log::Level;
using common::bundles::Action;
using namespace std::chrono_literals;

class ReleaseBundleServiceTest : public testutil::ServiceFixture {
 protected:
  // A complete file of the store, in the watch folder under its repository path.
  std::string HoldComplete(const std::string& name) {
    const std::string path = WatchFolder() + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << "content of " << name;
    auto state = store_->FileState(ctx_, name, path);
    EXPECT_TRUE(state) << state.error().message();
    return path;
  }
};

TEST_F(ReleaseBundleServiceTest, AnnouncementsAreActedOnOnceAsTheMapSays) {
  // The same Add twice: the second is only traced.
  Announce(Bundle("twice", 2));
  Announce(Bundle("twice", 2));
  ASSERT_EQ(WaitForLines(Level::kInfo, "Successfully finished").size(), 1u);
  EXPECT_EQ(Lines(Level::kTrace, "Bundle downloading was already called for twice:1").size(), 1u);
  EXPECT_EQ(fake_->Calls().size(), 2u);

  // A Delete of a bundle never added removes nothing.
  const std::string kept = HoldComplete(FilePath("never", 0));
  Announce(Bundle("never", 1, Action::Delete));
  EXPECT_EQ(Lines(Level::kDebug,
                  "Failed to start deleting bundle never:1: cannot perform Delete bundle never:1: "
                  "no previous Add bundle action was performed")
                .size(),
            1u);
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_TRUE(Lines(Level::kInfo, "Deleting").empty());

  // Add, Delete, Add: the files are fetched again.
  Announce(Bundle("twice", 2, Action::Delete));
  EXPECT_TRUE(map_->GetBundlesSnapshot().empty());
  Announce(Bundle("twice", 2));
  ASSERT_EQ(WaitForLines(Level::kInfo, "Successfully finished", 2).size(), 2u);
  EXPECT_EQ(fake_->Calls().size(), 4u);

  // Any other action does nothing.
  Announce(common::bundles::NewInternalBundleDescriptor("odd", "1", {{"r/x", "", "t"}}, {}, "",
                                                        static_cast<Action>(7)));
  Announce(nullptr);
  EXPECT_EQ(map_->GetBundlesSnapshot().size(), 1u);
  EXPECT_EQ(fake_->Calls().size(), 4u);
}

TEST_F(ReleaseBundleServiceTest, FilesHeldOrBeingDownloadedCountAsDone) {
  HoldComplete(FilePath("held", 0));
  const std::string work = WatchFolder() + "/" + FilePath("held", 1) + ".downloading";
  ASSERT_TRUE(store_->SavePieceAvailable(ctx_, FilePath("held", 1), work, 4 << 20, 0,
                                         std::string(2 << 20, 'x')));
  Announce(Bundle("held", 3));

  ASSERT_EQ(WaitForLines(Level::kInfo, "Successfully finished downloading all 3 files of bundle "
                                       "held:1")
                .size(),
            1u);
  EXPECT_EQ(Lines(Level::kInfo, "File already being downloaded or exists for bundle held:1: ")
                .size(),
            2u);
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, FilePath("held", 2));
}

TEST_F(ReleaseBundleServiceTest, EmptyBundleEndsOnlyByItsTimeOut) {
  PushSettings(10, 2);  // 200 ms here
  Announce(Bundle("empty", 0));
  EXPECT_EQ(WaitForLines(Level::kError,
                         "Failed to finish downloading files of bundle empty:1 on time after 200ms")
                .size(),
            1u);
  EXPECT_TRUE(Lines(Level::kInfo, "Successfully finished").empty());
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(ReleaseBundleServiceTest, SlowFilesEndWithTheTimeOut) {
  PushSettings(1, 2);  // 200 ms for the bundle, one worker
  fake_->Hold();
  Announce(Bundle("slow", 3));
  ASSERT_EQ(WaitForLines(Level::kError, "on time after 200ms").size(), 1u);
  ASSERT_TRUE(fake_->WaitFor([](const auto& calls, size_t, size_t finished) {
    return finished == 1 && calls.size() == 1 && calls[0].contextEnded;
  }));
  service_.reset();
  EXPECT_EQ(fake_->Calls().size(), 1u);  // the other two were dropped
  EXPECT_TRUE(Lines(Level::kInfo, "Successfully finished").empty());
  // Stored as Add all the same.
  EXPECT_EQ(map_->GetBundlesSnapshot().size(), 1u);
}

TEST_F(ReleaseBundleServiceTest, SettingsApplyToTheNextBundle) {
  fake_->Hold();
  Announce(Bundle("first", 20));
  ASSERT_TRUE(fake_->WaitForStarted(10));
  PushSettings(3, 300);
  Announce(Bundle("second", 5));
  ASSERT_TRUE(fake_->WaitForStarted(13));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake_->Calls().size(), 13u);  // ten of the first, three of the second
}

TEST_F(ReleaseBundleServiceTest, DeleteRemovesFilesRecordsAndTheBundle) {
  const std::string a = HoldComplete(FilePath("gone", 0));
  const std::string b = HoldComplete(FilePath("gone", 1));
  const std::string other = HoldComplete("generic-local/other.bin");
  Announce(Bundle("gone", 2));
  ASSERT_EQ(WaitForLines(Level::kInfo, "Successfully finished").size(), 1u);

  Announce(Bundle("gone", 2, Action::Delete));
  EXPECT_EQ(Lines(Level::kInfo, "Deleting 2 files of bundle gone:1").size(), 1u);
  EXPECT_EQ(Lines(Level::kDebug, "Deleting file " + FilePath("gone", 1) + " of bundle gone:1")
                .size(),
            1u);
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_FALSE(std::filesystem::exists(b));
  EXPECT_TRUE(std::filesystem::exists(other));
  auto records = storage::file::ReadStateFile(dir_.path() + "/state");
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].Filename, "generic-local/other.bin");
  EXPECT_TRUE(map_->GetBundlesSnapshot().empty());
  EXPECT_TRUE(fake_->Calls().empty());
}

}  // namespace
}  // namespace p2p::client::release_bundle
