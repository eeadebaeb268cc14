#include "ferrant/blob/sha256_pipeline.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ferrant::blob {

Sha256Pipeline::Sha256Pipeline(size_t blocks) : Sha256Pipeline(Options{.blocks = blocks}) {}

Sha256Pipeline::Sha256Pipeline(Options options)
    : blockSize_(std::max<size_t>(options.blockSize, 1)),
      perBlock_(options.blockDigestThreads > 0) {
  const size_t blocks = std::max<size_t>(options.blocks, 2);
  for (size_t i = 0; i < blocks; ++i) {
    storage_.push_back(std::make_unique<char[]>(blockSize_));
    free_.push_back(storage_.back().get());
  }
  uses_.assign(blocks, 0);
  hasher_ = std::thread([this] { RunWhole(); });
  for (size_t i = 0; i < options.blockDigestThreads; ++i) {
    pool_.emplace_back([this] { RunBlocks(); });
  }
}

Sha256Pipeline::~Sha256Pipeline() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  if (hasher_.joinable()) hasher_.join();
  for (auto& t : pool_) {
    if (t.joinable()) t.join();
  }
}

std::span<char> Sha256Pipeline::Acquire() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !free_.empty(); });
  char* block = free_.back();
  free_.pop_back();
  return {block, blockSize_};
}

void Sha256Pipeline::Submit(std::span<char> block, size_t n) {
  {
    std::lock_guard lock(mu_);
    auto data = block.first(std::min(n, block.size()));
    if (data.empty()) {
      free_.push_back(block.data());
    } else {
      auto slot = std::find_if(storage_.begin(), storage_.end(),
                               [&](const auto& s) { return s.get() == block.data(); });
      if (slot == storage_.end()) {
        // A block this pipeline never handed out: a caller's bug, not input.
        std::fprintf(stderr, "Sha256Pipeline: foreign block submitted\n");
        std::abort();
      }
      uses_[static_cast<size_t>(slot - storage_.begin())] = perBlock_ ? 2 : 1;
      pending_.push_back(data);
      if (perBlock_) {
        jobs_.push_back({data, sums_.size()});
        sums_.emplace_back();
      }
    }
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
  for (auto& t : pool_) {
    if (t.joinable()) t.join();
  }
  finished_ = true;
  return digest_.HexSum();
}

void Sha256Pipeline::WaitWholeIdle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return pending_.empty() && !wholeBusy_; });
}

void Sha256Pipeline::CopyStateTo(commons::crypto::primitives::Sha256& out) {
  std::unique_lock lock(mu_);
  WaitWholeIdle(lock);
  out.CopyFrom(digest_);
}

void Sha256Pipeline::Restart(const commons::crypto::primitives::Sha256& state) {
  std::unique_lock lock(mu_);
  WaitWholeIdle(lock);
  digest_.CopyFrom(state);
}

std::vector<std::string> Sha256Pipeline::BlockSums() const {
  if (!finished_) return {};
  return sums_;
}

void Sha256Pipeline::Release(char* block) {
  for (size_t i = 0; i < storage_.size(); ++i) {
    if (storage_[i].get() != block) continue;
    if (--uses_[i] == 0) {
      free_.push_back(block);
      changed_.notify_all();
    }
    return;
  }
}

void Sha256Pipeline::RunWhole() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return !pending_.empty() || closing_; });
    if (pending_.empty()) return;  // closing, and everything is hashed
    std::span<char> block = pending_.front();
    pending_.pop_front();
    wholeBusy_ = true;
    lock.unlock();
    digest_.Update(block);
    lock.lock();
    wholeBusy_ = false;
    Release(block.data());
    if (pending_.empty()) changed_.notify_all();
  }
}

void Sha256Pipeline::RunBlocks() {
  commons::crypto::primitives::Sha256 digest;
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return !jobs_.empty() || closing_; });
    if (jobs_.empty()) return;
    Job job = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    digest.Reset();
    digest.Update(job.data);
    std::string sum = digest.HexSum();
    lock.lock();
    sums_[job.index] = std::move(sum);
    Release(job.data.data());
  }
}

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<size_t>(std::max(CPU_COUNT(&set), 1));
}

}  // namespace ferrant::blob
