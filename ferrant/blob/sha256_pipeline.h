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
// Blocks are 1 MiB, so each hand-over carries a lot of work. A Sha256Pipeline belongs to one
// task; its own thread only hashes.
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

#include "ferrant/blob/sha256.h"

namespace ferrant::blob {

class Sha256Pipeline {
 public:
  static constexpr size_t kBlockSize = 1 << 20;

  explicit Sha256Pipeline(size_t blocks = 4);
  // Waits for the blocks handed over so far.
  ~Sha256Pipeline();
  Sha256Pipeline(const Sha256Pipeline&) = delete;
  Sha256Pipeline& operator=(const Sha256Pipeline&) = delete;

  // A free block of kBlockSize bytes.
  std::span<char> Acquire();
  // Queues the first `n` bytes of an acquired block for the digest.
  void Submit(std::span<char> block, size_t n);
  // The digest of everything submitted, as 64 lower-case hex characters; no Submit may follow.
  std::string Finish();

 private:
  void Run();

  std::vector<std::unique_ptr<char[]>> storage_;
  Sha256 digest_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<char*> free_;
  std::deque<std::span<char>> pending_;
  bool closing_ = false;
  std::thread hasher_;
};

}  // namespace ferrant::blob
