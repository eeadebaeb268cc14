// The splicer's two tasks under load: with the drainer's queues at 2 and 4 slots the main loop
// must keep taking drained events while its own hand-off to the drainer waits, or the two wait on
// each other for ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "p2p/client/global/error_type/error_type.h"
#include "p2p/client/peer/download/splicer_testutil.h"

namespace p2p::client::peer::download {
namespace {

using namespace testutil;
using common::pieces::kPieceSize;
using namespace std::chrono_literals;

class SplicerStressTest : public SplicerFixture {};

TEST_F(SplicerStressTest, ThousandsOfPiecesInRandomOrderThroughTinyQueues) {
  constexpr int64_t kPieces = 5000;
  // 1 worker x 4 peers: drainer queues of 2 and 4 slots; the real 50 ms window; a tracker that
  // takes 1 ms per report; the real sender, keeping every waiting piece (they carry no bytes)
  // instead of reading it back; pieces recorded in memory instead of a state file saved 5,000
  // times.
  Configure({.workers = 1,
             .peers = 4,
             .window = 50ms,
             .reportDelay = 1ms,
             .storeInMemory = true,
             .heapPiecesCacheMax = kPieces});
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> lastFlags{0};
  NewDownload([&](const clients::PieceData&, int64_t, bool last) -> commons::Status {
    delivered.fetch_add(1);
    lastFlags.fetch_add(last ? 1 : 0);
    return {};
  });

  std::vector<int64_t> order(kPieces);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(62));
  // One piece more than arrives: the batch ends asking to plan again, with no final check. The
  // pieces carry no bytes, so the test moves events, not megabytes.
  const int64_t size = (kPieces + 1) * kPieceSize;
  EventQueue events(4);
  std::thread engine([&] {
    const auto ctx = commons::Context::Background();
    EXPECT_TRUE(events.Send(ctx, SpliceMeta(Sha256Of("file"), size, true, kTrackerId)));
    for (int64_t n : order) EXPECT_TRUE(events.Send(ctx, SplicePiece(n, "")));
    EXPECT_TRUE(events.Send(ctx, FinishBatchEvent{}));
  });
  // Only a guard: a main loop and drainer that wait on each other end here instead of hanging.
  auto [guard, release] = commons::WithTimeout(commons::Context::Background(), 120s);
  auto s = splicer_->AggregatePieces(guard, kSpliceName, WorkPath(), size, Cancel(), *sender_,
                                     events, recorder_, nullptr);
  release();
  engine.join();

  ASSERT_FALSE(s);
  EXPECT_TRUE(error_type::IsKind(s.error(), error_type::kRecalculateError)) << s.error().message();
  std::vector<int64_t> handed = sender_->handed;
  ASSERT_EQ(handed.size(), static_cast<size_t>(kPieces));
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(std::adjacent_find(handed.begin(), handed.end()), handed.end());  // each once
  EXPECT_EQ(handed.front(), 0);
  EXPECT_EQ(handed.back(), kPieces - 1);
  EXPECT_EQ(delivered.load(), kPieces);
  EXPECT_EQ(lastFlags.load(), 0);
  EXPECT_EQ(recorder_.PieceInfos.size(), static_cast<size_t>(kPieces));
  auto held = store_->FileState(commons::Context::Background(), kSpliceName, WorkPath());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Pieces.size(), static_cast<size_t>(kPieces));
}

}  // namespace
}  // namespace p2p::client::peer::download
