#include "p2p/tracker/service/peer/shared_random.h"

#include <mutex>

namespace p2p::tracker::service::peer {
namespace {

struct SharedRandom {
  std::mutex mu;
  std::mt19937_64 engine{0};
};

SharedRandom& sharedRandom() {
  static SharedRandom instance;
  return instance;
}

}  // namespace

void SeedSharedRandom(uint64_t seed) {
  SharedRandom& r = sharedRandom();
  std::lock_guard lock(r.mu);
  r.engine.seed(seed);
}

uint64_t SharedRandomBelow(uint64_t bound) {
  if (bound == 0) return 0;
  SharedRandom& r = sharedRandom();
  std::lock_guard lock(r.mu);
  return std::uniform_int_distribution<uint64_t>(0, bound - 1)(r.engine);
}

}  // namespace p2p::tracker::service::peer
