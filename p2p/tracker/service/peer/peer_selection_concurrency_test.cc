// Peer selection beside reports, heartbeats and the leader switch; also built under
// ThreadSanitizer.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/log/logger.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/peer/peer_service.h"
#include "p2p/tracker/service/peer/peer_testutil.h"

namespace p2p::tracker::service::peer {
namespace {

class QuietSelectionBearer final : public p2p::common::LoggerBearer {
 public:
  commons::log::LoggerPtr GetLogger(std::string_view) const override {
    return commons::log::NilLogger();
  }
  commons::log::LoggerPtr GetTrafficLogger() const override { return commons::log::NilLogger(); }
};

TEST(PeerSelectionConcurrency, FirstRequestsRunBesideReportsAndRefresh) {
  commons::Context ctx = commons::Context::Background();
  QuietSelectionBearer bearer;
  auto config = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
  config->MaximumPeersPerFile = 4;  // every first request from the first on sleeps
  config->NodeId = "node-a";
  auto pieces = std::make_shared<testing::FakePieceSource>();
  pieces->Put("f.bin", 3 * 2097152, std::vector<uint8_t>(32, 0xab));
  testing::ManualClock clock;
  testing::HoldingSleeper sleeper;
  PeerServicePtr service =
      NewPeerService(config, bearer, pieces, std::make_shared<testing::FakePeerAuth>(),
                     NewNoNetworkInspectService(), std::make_shared<testing::FakePeerConfig>(),
                     NewNoDistributionService(), clock.AsClock(), sleeper.AsSleeper());

  constexpr int kPeers = 8;
  constexpr int kRounds = 200;
  for (int i = 0; i < kPeers; ++i) {
    ASSERT_TRUE(service->RegisterPeer(ctx, {}, "p" + std::to_string(i), {}, "1", "", ""));
  }
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kPeers; ++t) {
    threads.emplace_back([&, t] {
      const std::string url = "p" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // After a Refresh the requester is gone until it registers again: errors are expected.
        if (service->GetPeersInfo(ctx, url, "f.bin", "")) ++answered;
        (void)service->GetMorePeers(ctx, url, "f.bin", "");
        (void)service->ReportPiece(ctx, {}, url, "f.bin", "", i % 3, "");
        (void)service->PeerAvailable(ctx, {}, url, 0, "", {}, {});
        if (i % 50 == 0) (void)service->RegisterPeer(ctx, {}, url, {}, "1", "", "");
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      (void)service->TrackerPeerAvailable(ctx, "tracker-b:8852", "node-b");
      (void)service->TrackersToRandomList(ctx);
      if (i % 5 == 4) service->Refresh(ctx);
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_FALSE(sleeper.Sleeps().empty());
}

}  // namespace
}  // namespace p2p::tracker::service::peer
