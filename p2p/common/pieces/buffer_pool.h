// Piece-sized buffers for serving, reused instead of allocated per piece. A buffer is shared: the
// file service reads a piece into it and gRPC keeps references to its sub-pieces until they are
// written out; it goes back to the pool when the last reference is dropped, from whichever thread.
//
//   auto pool = BufferPool::Create(kPieceSize, 16);
//   std::shared_ptr<char> piece = pool->Get();   // kPieceSize bytes, contents undefined
//
// Thread safety: Get and the return of buffers run on any threads at once. The pool lives as long
// as any of its buffers.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace p2p::common::pieces {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // Buffers of `bufferSize` bytes; at most `keepIdle` returned buffers are kept for reuse (the
  // rest are freed), so idle memory never exceeds the peak of buffers in use.
  static std::shared_ptr<BufferPool> Create(size_t bufferSize, size_t keepIdle);

  std::shared_ptr<char> Get();
  size_t BufferSize() const { return bufferSize_; }
  size_t idle() const;

 private:
  BufferPool(size_t bufferSize, size_t keepIdle) : bufferSize_(bufferSize), keepIdle_(keepIdle) {}
  void Return(char* buffer);

  const size_t bufferSize_;
  const size_t keepIdle_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> idle_;
};

}  // namespace p2p::common::pieces
