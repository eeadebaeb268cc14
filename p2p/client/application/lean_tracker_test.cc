#include "p2p/client/application/lean_tracker.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/storage/file/storage_testutil.h"

namespace p2p::client::application {
namespace {

TEST(ConvertToTrackerConfig, TakesTheSevenSettingsAndLeavesTheRestToTheTrackersDefaults) {
  auto defaults = ConvertToTrackerConfig(*config::ClientConfigBuilder().Build());
  EXPECT_EQ(defaults->GetMinimumPeerUnavailableLeeway(), std::chrono::milliseconds(30000));

  auto peer = config::ClientConfigBuilder()
                  .MinimumPeerUnavailableLeewayMillis(45500)
                  .UploadRateLimit(700)
                  .SubpieceSize(128 * 1024)
                  .MaximumPeersToServe(7)
                  .SelfGroup("edge")
                  .ParentGroup("core")
                  .LogLevel("debug")
                  .Build();
  auto tracker = ConvertToTrackerConfig(*peer);
  EXPECT_EQ(tracker->GetMinimumPeerUnavailableLeeway(), std::chrono::milliseconds(45500));
  EXPECT_EQ(tracker->GetUploadRateLimit(), 700);
  EXPECT_EQ(tracker->GetSubpieceSize(), 128 * 1024);
  EXPECT_EQ(tracker->GetMaximumPeersToServe(), 7);
  EXPECT_EQ(tracker->GetSelfGroup(), "edge");
  EXPECT_EQ(tracker->GetParentGroup(), "core");
  EXPECT_EQ(tracker->GetLogLevel(), "debug");
  // Nothing else is taken over: the tracker's own defaults answer.
  EXPECT_EQ(tracker->GetMaximumPeersPerFile(), 20);
  EXPECT_EQ(tracker->GetFileInfoCacheSize(), 100);
  EXPECT_EQ(tracker->GetTrackerServiceHome(), nullptr);
  EXPECT_EQ(tracker->GetJoinKey(), "");
}

// Records the calls of the download-and-send service.
class RecordingSend final : public peer::download::send::Service {
 public:
  struct Call {
    std::string client, path, target;
    bool reportTraffic = true;
    bool sinkTakesABlock = false;
  };
  commons::Status DownloadFromPeersAndSendToClient(const commons::Context&,
                                                   const std::string& clientAddress,
                                                   const std::string& path,
                                                   const std::string& target,
                                                   peer::download::send::SendContentFunc sink,
                                                   bool reportTraffic) override {
    std::lock_guard lock(mu);
    calls.push_back({clientAddress, path, target, reportTraffic,
                     static_cast<bool>(sink(peer::download::clients::PieceData(), 10))});
    return {};
  }
  std::mutex mu;
  std::vector<Call> calls;
};

TEST(GetDownloadFunc, SkipsFilesHeldOrUnderWayAndFetchesTheRestWithoutARecipient) {
  storage::file::testutil::StoreFolder folder;
  auto store = folder.Open();
  const auto ctx = commons::Context::Background();
  const std::string bytes(10, 'x');
  // One record of each status the store keeps.
  ASSERT_TRUE(store->SavePieceAvailable(ctx, "repo/under-way.bin", folder.Path("u"), 10, 0, bytes));
  ASSERT_TRUE(store->SavePieceAvailable(ctx, "repo/held.bin", folder.Path("h"), 10, 0, bytes));
  const std::vector<uint8_t> sum(32, 1);
  ASSERT_TRUE(store->FinishDownloading(ctx, "repo/held.bin", folder.Write("h", bytes), sum, 10));
  ASSERT_TRUE(store->SavePieceAvailable(ctx, "repo/failed.bin", folder.Path("f"), 10, 0, bytes));
  ASSERT_TRUE(store->ErrorDownloading(ctx, "repo/failed.bin"));

  config::testutil::RecordingBearer bearer;
  auto send = std::make_shared<RecordingSend>();
  auto download = GetDownloadFunc(bearer.logger, {.fileStore = store, .sendService = send});
  for (const char* path :
       {"repo/under-way.bin", "repo/held.bin", "repo/failed.bin", "repo/unknown.bin"}) {
    EXPECT_TRUE(download(ctx, "child:1", path)) << path;
  }
  ASSERT_EQ(send->calls.size(), 2u);
  EXPECT_EQ(send->calls[0].path, "repo/failed.bin");
  EXPECT_EQ(send->calls[1].path, "repo/unknown.bin");
  for (const auto& call : send->calls) {
    EXPECT_EQ(call.client, "child:1");
    EXPECT_EQ(call.target, "");
    EXPECT_FALSE(call.reportTraffic);
    EXPECT_TRUE(call.sinkTakesABlock);
  }
  for (const char* path : {"repo/under-way.bin", "repo/held.bin"}) {
    EXPECT_EQ(bearer.logger
                  ->Find(commons::log::Level::kInfo,
                         std::string("File already being downloaded or exists: ") + path)
                  .size(),
              1u)
        << path;
  }
}

}  // namespace
}  // namespace p2p::client::application
