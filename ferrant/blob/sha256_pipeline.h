// SHA-256 on a thread of its own, so that a copy loop's reads and writes overlap with the digest:
// a large file then costs about the longer of the two, not their sum.
//
//   Sha256Pipeline hash;
//   for (;;) {
//     std::span<char> block = hash.Acquire();         // waits while every block is in use
//     size_t n = read(in, block) ... ; write(out, block.first(n)) ...;
//     hash.Submit(block, n);                          // n may be 0: the block just comes back
//   }
//   std::string hex = hash.Finish();
//
// Blocks are 1 MiB by default, so each hand-over carries a lot of work. With blockDigestThreads,
// every non-empty block also gets a digest of its own, computed by a pool of that many threads
// beside the whole digest: cutting a stream into fixed blocks then costs one serial pass, the
// whole digest's. A block is handed out again once both digests are done with it.
//
// A Sha256Pipeline belongs to one task; its own threads only hash.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "commons/crypto/sha256.h"

namespace ferrant::blob {

class Sha256Pipeline {
 public:
  static constexpr size_t kBlockSize = 1 << 20;

  struct Options {
    size_t blocks = 4;  // at least 2
    size_t blockSize = kBlockSize;
    size_t blockDigestThreads = 0;
  };

  explicit Sha256Pipeline(size_t blocks = 4);
  explicit Sha256Pipeline(Options options);
  // Waits for the blocks handed over so far.
  ~Sha256Pipeline();
  Sha256Pipeline(const Sha256Pipeline&) = delete;
  Sha256Pipeline& operator=(const Sha256Pipeline&) = delete;

  // A free block of blockSize bytes.
  std::span<char> Acquire();
  // Queues the first `n` bytes of an acquired block for the digests.
  void Submit(std::span<char> block, size_t n);
  // The digest of everything submitted, as 64 lower-case hex characters; no Submit may follow.
  std::string Finish();
  // Waits until every block submitted is in the whole digest, then goes on from `state` instead.
  void Restart(const commons::crypto::primitives::Sha256& state);
  // Waits until every block submitted is in the whole digest, and sets `out` to where it stands;
  // the pipeline goes on. With Restart, a digest can move to the pipeline's thread for a long
  // stretch of bytes and come back.
  void CopyStateTo(commons::crypto::primitives::Sha256& out);
  // After Finish, with blockDigestThreads: the digest of each non-empty block, in the order they
  // were submitted.
  std::vector<std::string> BlockSums() const;

 private:
  struct Job {
    std::span<char> data;
    size_t index = 0;
  };

  void RunWhole();
  void RunBlocks();
  // Gives the block back once the last digest that needs it is done; under mu_.
  void Release(char* block);
  // Waits, holding `lock` on mu_, until the whole digest has taken in every submitted block.
  void WaitWholeIdle(std::unique_lock<std::mutex>& lock);

  const size_t blockSize_;
  const bool perBlock_;
  std::vector<std::unique_ptr<char[]>> storage_;
  commons::crypto::primitives::Sha256 digest_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<char*> free_;
  std::vector<int> uses_;         // per stored block: digests still to run over it
  std::deque<std::span<char>> pending_;  // for the whole digest, in order
  std::deque<Job> jobs_;                 // for the block pool, any order
  std::vector<std::string> sums_;
  bool wholeBusy_ = false;  // the whole digest is hashing a block outside the lock
  bool closing_ = false;
  bool finished_ = false;
  std::thread hasher_;
  std::vector<std::thread> pool_;
};

// The cores this process may run on (its affinity mask, as taskset sets it): how many hashing
// threads can run side by side.
size_t UsableCores();

}  // namespace ferrant::blob
