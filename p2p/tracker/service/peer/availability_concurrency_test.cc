// Heartbeat replies read while the peers they list report pieces; also built under
// ThreadSanitizer.
#include <atomic>
#include <bit>
#include <map>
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

class QuietAvailabilityBearer final : public p2p::common::LoggerBearer {
 public:
  commons::log::LoggerPtr GetLogger(std::string_view) const override {
    return commons::log::NilLogger();
  }
  commons::log::LoggerPtr GetTrafficLogger() const override { return commons::log::NilLogger(); }
};

int availabilityBitsOf(const tracker_pb::PeerAvailability& p) {
  int n = 0;
  for (const auto& f : p.files()) {
    for (unsigned char c : f.bitfield()) n += std::popcount(c);
  }
  return n;
}

// Pieces are only ever added here, so a peer's listed bits never shrink from one reply to the
// next, and the last reply lists every piece.
TEST(AvailabilityConcurrency, RepliesFollowPieceReportsAndEndCurrent) {
  commons::Context ctx = commons::Context::Background();
  QuietAvailabilityBearer bearer;
  auto config = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
  testing::ManualClock clock;
  PeerServicePtr service = NewPeerService(
      config, bearer, nullptr, std::make_shared<testing::FakePeerAuth>(),
      NewNoNetworkInspectService(), std::make_shared<testing::FakePeerConfig>(),
      std::make_shared<testing::RecordingDistribution>(), clock.AsClock());
  constexpr int kWriters = 4;
  constexpr int kPieces = 256;
  constexpr int kReaders = 3;
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_TRUE(service->RegisterPeer(ctx, TimePoint{}, "w" + std::to_string(w), {}, "1", "", ""));
  }
  for (int r = 0; r < kReaders; ++r) {
    ASSERT_TRUE(service->RegisterPeer(ctx, TimePoint{}, "r" + std::to_string(r), {}, "1", "", ""));
  }
  std::atomic<int> writersLeft{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPieces; ++i) {
        EXPECT_TRUE(service->ReportPiece(ctx, TimePoint{}, "w" + std::to_string(w), "f", "\x01",
                                         i, "Generic"));
      }
      --writersLeft;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::map<std::string, int> seen;
      while (writersLeft > 0) {
        auto sent = service->PeerAvailable(ctx, TimePoint{}, "r" + std::to_string(r), 0, "", {},
                                           {});
        ASSERT_TRUE(sent);
        const tracker_pb::PeerAvailableResponse read = testing::OnTheWire(*sent);
        for (const auto& p : read.peers_availability()) {
          const int bits = availabilityBitsOf(p);
          EXPECT_GE(bits, seen[p.peer_url()]) << p.peer_url();
          seen[p.peer_url()] = bits;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto last = service->PeerAvailable(ctx, TimePoint{}, "r0", 0, "", {}, {});
  ASSERT_TRUE(last);
  int writersListed = 0;
  const tracker_pb::PeerAvailableResponse read = testing::OnTheWire(*last);
  for (const auto& p : read.peers_availability()) {
    if (p.peer_url()[0] != 'w') continue;
    ++writersListed;
    EXPECT_EQ(availabilityBitsOf(p), kPieces) << p.peer_url();
  }
  EXPECT_EQ(writersListed, kWriters);
}

}  // namespace
}  // namespace p2p::tracker::service::peer
