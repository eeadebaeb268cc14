// The process's one random generator for the tracker's shuffles (peer selection), seeded with the
// time in nanoseconds when the peer registry is built.
//
// Thread safety: every function may be called from any task; draws are serialised.
#pragma once

#include <cstdint>
#include <random>

namespace p2p::tracker::service::peer {

// Re-seeds the generator (NewPeerService does, with the current time; tests with a fixed seed).
void SeedSharedRandom(uint64_t seed);
// A draw in [0, bound); 0 when bound is 0.
uint64_t SharedRandomBelow(uint64_t bound);

// Fisher-Yates over the shared generator.
template <class It>
void SharedShuffle(It first, It last) {
  for (auto n = static_cast<uint64_t>(last - first); n > 1; --n) {
    std::swap(first[n - 1], first[SharedRandomBelow(n)]);
  }
}

}  // namespace p2p::tracker::service::peer
