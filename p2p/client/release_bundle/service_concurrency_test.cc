// The pre-fetch's worker pool: bounded concurrency, the hand-off off the caller's task, and the
// end of a bundle on one failed file. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>

#include "p2p/client/release_bundle/service_testutil.h"

namespace p2p::client::release_bundle {
namespace {

using commons::log::Level;
using namespace std::chrono_literals;

class PrefetchPoolTest : public testutil::ServiceFixture {};

TEST_F(PrefetchPoolTest, TwentyFiveFilesTenAtATimeWithTheirTokens) {
  fake_->Hold();
  Announce(Bundle("big", 25));
  ASSERT_TRUE(fake_->WaitForStarted(10));
  // Held downloads keep every worker busy: an eleventh download would mean a worker too many.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake_->Calls().size(), 10u);
  fake_->Release();

  ASSERT_EQ(WaitForLines(Level::kInfo, "Successfully finished").size(), 1u);
  EXPECT_EQ(Lines(Level::kInfo, "Successfully finished downloading all 25 files of bundle big:1")
                .size(),
            1u);
  EXPECT_EQ(Lines(Level::kInfo, "Downloading 25 files of bundle big:1").size(), 1u);
  EXPECT_LE(fake_->MaxRunning(), 10u);

  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 25u);
  std::set<std::string> paths;
  for (const auto& call : calls) {
    paths.insert(call.path);
    EXPECT_EQ(call.clientAddress, "release-bundle-big:1");
    EXPECT_EQ(call.target, "");
    EXPECT_FALSE(call.reportTraffic);
    // The file's own token: f<i>.bin goes with token-<i>.
    const std::string index = call.path.substr(call.path.rfind("/f") + 2,
                                               call.path.size() - call.path.rfind("/f") - 6);
    access_client::traceid_appender::Metadata want = {{"user-auth", "token-" + index},
                                                      {"system-auth", "sys-token"}};
    EXPECT_EQ(call.metadata, want) << call.path;
  }
  EXPECT_EQ(paths.size(), 25u);
}

TEST_F(PrefetchPoolTest, OneFailedFileEndsTheBundle) {
  PushSettings(2, 300);
  fake_->failPath = FilePath("five", 1);
  fake_->Hold();  // every other download runs until its context ends
  Announce(Bundle("five", 5));

  auto failed = WaitForLines(Level::kError, "Failed to download file:");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind("Failed to download file: " + FilePath("five", 1) +
                                " for bundle five:1 with error: ",
                            0),
            0u)
      << failed[0];
  // The first file's download sees the bundle's context end.
  ASSERT_TRUE(fake_->WaitFor([&](const auto& calls, size_t, size_t) {
    for (const auto& call : calls) {
      if (call.path == FilePath("five", 0) && call.contextEnded) return true;
    }
    return false;
  }));
  service_.reset();  // waits for the bundle's tasks

  std::set<std::string> paths;
  for (const auto& call : fake_->Calls()) paths.insert(call.path);
  EXPECT_TRUE(paths.count(FilePath("five", 0)));
  EXPECT_TRUE(paths.count(FilePath("five", 1)));
  // At most one more file can have been taken before the end was seen; the rest is dropped.
  EXPECT_FALSE(paths.count(FilePath("five", 3)));
  EXPECT_FALSE(paths.count(FilePath("five", 4)));
  EXPECT_TRUE(Lines(Level::kInfo, "Successfully finished").empty());
  EXPECT_TRUE(Lines(Level::kError, "on time after").empty());
}

// The caller is the heartbeat: it must not wait for downloads, however large the bundle.
TEST_F(PrefetchPoolTest, AnnouncingReturnsWhileEveryDownloadIsHeld) {
  fake_->Hold();
  auto announce = [this](const std::string& name, int files) {
    auto done = std::async(std::launch::async, [=, this] { Announce(Bundle(name, files)); });
    if (done.wait_for(5s) == std::future_status::ready) return true;
    fake_->Release();  // lets a caller that waits for the downloads come back
    return false;
  };
  ASSERT_TRUE(announce("hundred", 100)) << "the announcement waited for the downloads";
  ASSERT_TRUE(fake_->WaitForStarted(10));
  ASSERT_TRUE(announce("next", 3)) << "the second announcement waited for the first bundle";

  // The second bundle is stored and fed while the first one's downloads are all still held.
  ASSERT_TRUE(fake_->WaitFor([](const auto& calls, size_t, size_t) {
    size_t next = 0;
    for (const auto& call : calls) next += call.clientAddress == "release-bundle-next:1";
    return next == 3;
  }));
  EXPECT_EQ(map_->GetBundlesSnapshot().size(), 2u);
  EXPECT_EQ(fake_->Calls().size(), 13u);

  fake_->Release();
  EXPECT_EQ(WaitForLines(Level::kInfo, "Successfully finished", 2).size(), 2u);
  EXPECT_EQ(fake_->Calls().size(), 103u);
}

}  // namespace
}  // namespace p2p::client::release_bundle
