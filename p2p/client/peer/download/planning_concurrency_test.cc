#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "p2p/client/peer/download/planning.h"

namespace p2p::client::peer::download {
namespace {

// The workers of every peer walk the missing pieces and claim them at once: each piece is won
// exactly once for the whole batch.
TEST(MissingPiecesTest, EveryPieceHasExactlyOneClaimerAmongManyWorkers) {
  constexpr int kPieces = 500;
  constexpr int kWorkers = 8;
  MissingPieces missing;
  for (int piece = 0; piece < kPieces; ++piece) missing.Add(piece);
  std::vector<std::atomic<int>> wins(kPieces);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // Half of the workers walk, the others look pieces up from the end.
      if (w % 2 == 0) {
        missing.ForEach([&](int64_t piece, MissingPieceState& state) {
          if (state.Claim()) ++wins[static_cast<size_t>(piece)];
        });
      } else {
        for (int piece = kPieces - 1; piece >= 0; --piece) {
          MissingPieceState* state = missing.Find(piece);
          if (state != nullptr && state->Claim()) ++wins[static_cast<size_t>(piece)];
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  for (int piece = 0; piece < kPieces; ++piece) {
    EXPECT_EQ(wins[static_cast<size_t>(piece)].load(), 1) << piece;
    EXPECT_TRUE(missing.Find(piece)->Assigned());
  }
  EXPECT_EQ(missing.Find(kPieces), nullptr);
}

}  // namespace
}  // namespace p2p::client::peer::download
