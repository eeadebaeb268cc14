#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "p2p/client/peer/download/events.h"

namespace p2p::client::peer::download {
namespace {

PieceEvent PieceNumbered(int64_t n) {
  PieceEvent event;
  event.PieceNumber = n;
  event.OriginPeerId = "peer-" + std::to_string(n);
  return event;
}

TEST(PiecesHeapTest, ComesOutInPieceOrder) {
  PiecesHeap heap;
  for (int64_t n : {3, 1, 2}) {
    PieceEvent event = PieceNumbered(n);
    event.Content = common::pieces::PieceBuffer::Allocate();
    event.Content.set_size(static_cast<size_t>(n));
    heap.Push(std::move(event));
  }
  ASSERT_EQ(heap.Len(), 3u);
  EXPECT_EQ(heap.Top().PieceNumber, 1);
  std::vector<int64_t> out;
  while (heap.Len() > 0) {
    PieceEvent event = heap.Pop();
    // The buffer travels with its event.
    EXPECT_EQ(event.Content.size(), static_cast<size_t>(event.PieceNumber));
    out.push_back(event.PieceNumber);
  }
  EXPECT_EQ(out, (std::vector<int64_t>{1, 2, 3}));
}

// Pushes and pops interleaved at random, with repeats: every pop is the smallest piece held, and
// each event keeps its own fields.
TEST(PiecesHeapTest, RandomPushesAndPopsGiveTheSmallestEachTime) {
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int64_t> piece(0, 2000);
  PiecesHeap heap;
  std::multiset<int64_t> held;
  for (int i = 0; i < 10000; ++i) {
    if (held.empty() || rng() % 3 != 0) {
      PieceEvent event = PieceNumbered(piece(rng));
      held.insert(event.PieceNumber);
      heap.Push(std::move(event));
    } else {
      PieceEvent top = heap.Pop();
      ASSERT_EQ(top.PieceNumber, *held.begin());
      EXPECT_EQ(top.OriginPeerId, "peer-" + std::to_string(top.PieceNumber));
      held.erase(held.begin());
    }
    ASSERT_EQ(heap.Len(), held.size());
  }
  int64_t last = -1;
  while (heap.Len() > 0) {
    const int64_t n = heap.Pop().PieceNumber;
    ASSERT_GE(n, last);
    last = n;
  }
}

}  // namespace
}  // namespace p2p::client::peer::download
