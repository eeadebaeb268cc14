#include "p2p/common/throttle/work_token.h"

#include <algorithm>

namespace p2p::common::throttle {

WorkToken::WorkToken(int64_t size) : size_(std::max<int64_t>(size, 0)), free_(size_) {}

bool WorkToken::ImmediatelyGet() {
  int64_t free = free_.load();
  while (free > 0) {
    if (free_.compare_exchange_weak(free, free - 1)) return true;
  }
  return false;
}

void WorkToken::Return() {
  int64_t free = free_.load();
  while (free < size_) {
    if (free_.compare_exchange_weak(free, free + 1)) return;
  }
}

WorkTokenPtr NewWorkToken(const config::CommonConfig& config, commons::log::Logger* logger) {
  const int64_t size = config.GetMaximumPeersToServe();
  if (size < 0 && logger != nullptr) {
    logger->Warningfc(commons::Context::Background(),
                      "maximum peers to serve is %d: serving no pieces", size);
  }
  return std::make_unique<WorkToken>(size);
}

}  // namespace p2p::common::throttle
