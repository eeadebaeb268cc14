// The registry from many tasks at once; also built under ThreadSanitizer.
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/log/logger.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/peer/concurrent_map.h"
#include "p2p/tracker/service/peer/peer_service.h"
#include "p2p/tracker/service/peer/peer_testutil.h"

namespace p2p::tracker::service::peer {
namespace {

using namespace std::chrono_literals;

class SilentBearer final : public p2p::common::LoggerBearer {
 public:
  commons::log::LoggerPtr GetLogger(std::string_view) const override {
    return commons::log::NilLogger();
  }
  commons::log::LoggerPtr GetTrafficLogger() const override { return commons::log::NilLogger(); }
};

struct ConcurrentRegistry {
  commons::Context ctx = commons::Context::Background();
  SilentBearer bearer;
  std::shared_ptr<p2p::tracker::config::TrackerConfigImpl> config =
      std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
  std::shared_ptr<testing::FakePeerAuth> auth = std::make_shared<testing::FakePeerAuth>();
  std::shared_ptr<testing::FakePeerConfig> peerConfig = std::make_shared<testing::FakePeerConfig>();
  std::shared_ptr<testing::RecordingDistribution> distribution =
      std::make_shared<testing::RecordingDistribution>();
  testing::ManualClock clock;
  PeerServicePtr service =
      NewPeerService(config, bearer, nullptr, auth, NewNoNetworkInspectService(), peerConfig,
                     distribution, clock.AsClock());
};

TEST(PeerRegistryConcurrency, PieceReportsOnOnePathLoseNoBit) {
  ConcurrentRegistry r;
  ASSERT_TRUE(r.service->RegisterPeer(r.ctx, TimePoint{}, "p1", {}, "1", "", ""));
  constexpr int kThreads = 16;
  constexpr int kReports = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReports; ++i) {
        auto ok = r.service->ReportPiece(r.ctx, TimePoint{}, "p1", "one/path.bin", "\x01",
                                         i * kThreads + t, "Generic");
        EXPECT_TRUE(ok);
      }
    });
  }
  // Readers copy the bitfield while it grows.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) (void)r.service->GetPeerSnapshots(r.ctx, true);
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();

  auto snapshots = r.service->GetPeerSnapshots(r.ctx, false);
  ASSERT_EQ(snapshots.size(), 1u);
  ASSERT_EQ(snapshots[0].FileSnapshots.size(), 1u);
  auto bits = snapshots[0].FileSnapshots[0]->GetBitfield();
  EXPECT_EQ(bits.size(), size_t{kThreads * kReports / 8});
  EXPECT_EQ(p2p::common::pieces::CountOneBitsInBytes(bits), kThreads * kReports);
}

TEST(PeerRegistryConcurrency, HeartbeatsRegistrationsAndRefreshTogether) {
  ConcurrentRegistry r;
  constexpr int kPeers = 8;
  for (int p = 0; p < kPeers; ++p) {
    ASSERT_TRUE(r.service->RegisterPeer(r.ctx, TimePoint{}, "p" + std::to_string(p), {}, "1",
                                        "G" + std::to_string(p % 3), "G" + std::to_string(p % 2)));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPeers; ++p) {
    threads.emplace_back([&, p] {
      const std::string url = "p" + std::to_string(p);
      google::protobuf::RepeatedPtrField<tracker_pb::PeerAvailability> children;
      tracker_pb::PeerAvailability* child = children.Add();
      child->set_peer_url(url + "-child");
      child->set_last_seen(1);
      for (int i = 0; !stop; ++i) {
        child->set_last_seen(i + 1);
        auto beat = r.service->PeerAvailable(r.ctx, TimePoint{}, url, 100, "", children, {});
        if (!beat) {  // Refresh took it: register again, as a real peer does
          (void)r.service->RegisterPeer(r.ctx, TimePoint{}, url, {}, "1", "G", "G");
        }
        (void)r.service->ReportPiece(r.ctx, TimePoint{}, url, "f", "", i % 64, "");
        if (i % 7 == 0) (void)r.service->PeerUnavailable(r.ctx, TimePoint{}, url);
        if (i % 5 == 0) (void)r.service->ReportFile(r.ctx, TimePoint{}, url, "f", "", "\x01", 1);
        if (i % 11 == 0) (void)r.service->DeleteFile(r.ctx, TimePoint{}, url, "f");
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      (void)r.service->NextSelfAvailableReport(r.ctx);
      (void)r.service->GetPeersCount(true);
      (void)r.service->TrackerPeerAvailable(r.ctx, "t:1", "node-b");
      r.clock.Advance(1ms);
    }
  });
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(5ms);
    r.service->Refresh(r.ctx);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_LE(r.service->GetPeersCount(false), 2 * kPeers);
}

TEST(PeerRegistryConcurrency, MapWalksSeeEachEntryAtMostOnce) {
  ConcurrentMap<int> map;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      map.Store(std::to_string(i % 500), i);
      if (i % 3 == 0) map.Delete(std::to_string((i * 7) % 500));
      if (i % 1000 == 0) map.Clear();
    }
  });
  for (int round = 0; round < 200; ++round) {
    std::set<std::string> seen;
    map.Range([&](const std::string& key, const int&) {
      EXPECT_TRUE(seen.insert(key).second) << key;
      return true;
    });
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace p2p::tracker::service::peer
