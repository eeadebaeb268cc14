#include "p2p/common/pieces/buffer_pool.h"

namespace p2p::common::pieces {

std::shared_ptr<BufferPool> BufferPool::Create(size_t bufferSize, size_t keepIdle) {
  return std::shared_ptr<BufferPool>(new BufferPool(bufferSize, keepIdle));
}

std::shared_ptr<char> BufferPool::Get() {
  std::unique_ptr<char[]> buffer;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      buffer = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(bufferSize_);
  return std::shared_ptr<char>(buffer.release(),
                               [pool = shared_from_this()](char* b) { pool->Return(b); });
}

size_t BufferPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void BufferPool::Return(char* buffer) {
  std::unique_ptr<char[]> owned(buffer);
  std::lock_guard lock(mu_);
  if (idle_.size() < keepIdle_) idle_.push_back(std::move(owned));
}

}  // namespace p2p::common::pieces
