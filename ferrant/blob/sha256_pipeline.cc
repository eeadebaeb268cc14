#include "ferrant/blob/sha256_pipeline.h"

namespace ferrant::blob {

Sha256Pipeline::Sha256Pipeline(size_t blocks) {
  if (blocks < 2) blocks = 2;
  for (size_t i = 0; i < blocks; ++i) {
    storage_.push_back(std::make_unique<char[]>(kBlockSize));
    free_.push_back(storage_.back().get());
  }
  hasher_ = std::thread([this] { Run(); });
}

Sha256Pipeline::~Sha256Pipeline() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  if (hasher_.joinable()) hasher_.join();
}

std::span<char> Sha256Pipeline::Acquire() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !free_.empty(); });
  char* block = free_.back();
  free_.pop_back();
  return {block, kBlockSize};
}

void Sha256Pipeline::Submit(std::span<char> block, size_t n) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(block.first(n < block.size() ? n : block.size()));
  }
  changed_.notify_all();
}

std::string Sha256Pipeline::Finish() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  if (hasher_.joinable()) hasher_.join();
  return digest_.HexSum();
}

void Sha256Pipeline::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return !pending_.empty() || closing_; });
    if (pending_.empty()) return;  // closing, and everything is hashed
    std::span<char> block = pending_.front();
    pending_.pop_front();
    lock.unlock();
    digest_.Update(block);
    lock.lock();
    free_.push_back(block.data());
    changed_.notify_all();
  }
}

}  // namespace ferrant::blob
