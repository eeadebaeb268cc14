// The receiving side of a piece stream (GetPiece, DownloadPiece): the sub-pieces collected into
// one buffer of at most one piece under a download throttle, and the test for a refusal by a
// full serving pool.
//
//   PieceBuffer piece;
//   auto got = ReceivePieceFromStreaming(ctx, estimate, *download, receive, std::move(spare));
//   if (!got && IsResourceExhausted(got.error())) ...   // the server is busy, not faulty
//
// The result owns its buffer and is moved on to its next user; a caller that keeps buffers for
// reuse passes one in and gets it back filled. Thread safety: each call works on its own buffer;
// the throttle is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "commons/base/channel.h"
#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/throttle/throttle.h"

namespace p2p::common::pieces {

// Senders never send a sub-piece without data; a stream of such messages makes no progress.
inline constexpr int kMaxEmptyPieceMessages = 16;

class PieceBufferPool;

// One piece's bytes in a buffer of kPieceSize bytes (left uninitialised until written); move-only.
// A buffer taken from a PieceBufferPool goes back to it when it is dropped, from any thread.
class PieceBuffer {
 public:
  PieceBuffer() = default;
  static PieceBuffer Allocate();

  bool allocated() const { return data_ != nullptr; }
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  std::span<const char> bytes() const { return {data_.get(), size_}; }
  // Sets how many bytes at the front hold the piece; at most kPieceSize.
  void set_size(size_t n);
  // Whether the buffer's pool has fewer than half of its buffers left: whoever could do without
  // the bytes for a while (read them back later) should let this buffer go. Never for a buffer
  // without a pool.
  bool PoolRunsLow() const;

 private:
  friend class PieceBufferPool;
  struct Release {
    std::shared_ptr<PieceBufferPool> pool;  // none: the buffer came from new[]
    void operator()(char* bytes) const;
  };
  std::unique_ptr<char[], Release> data_;
  size_t size_ = 0;
};

// A fixed number of piece buffers: the bound on the bytes that one download keeps in flight,
// whatever the size of its file or the length of its queues. Buffers are made on first use and
// reused afterwards; they are mapped on their own, so that they go back to the system when the
// pool ends instead of staying in the allocator's arenas.
//
//   auto pool = PieceBufferPool::Create(32);
//   auto buffer = pool->Acquire(ctx);   // waits while all 32 are held
//
// Thread safety: Acquire and the return of buffers run on any threads at once. The pool lives as
// long as any of its buffers.
class PieceBufferPool : public std::enable_shared_from_this<PieceBufferPool> {
 public:
  static std::shared_ptr<PieceBufferPool> Create(size_t buffers);
  ~PieceBufferPool();
  PieceBufferPool(const PieceBufferPool&) = delete;
  PieceBufferPool& operator=(const PieceBufferPool&) = delete;

  // A free buffer; waits while every buffer is held, until one comes back or `ctx` ends (its
  // error).
  commons::Result<PieceBuffer> Acquire(const commons::Context& ctx);
  size_t Capacity() const { return free_.Capacity(); }
  // Buffers that can be acquired without waiting.
  size_t Available() const { return free_.Size(); }

 private:
  explicit PieceBufferPool(size_t buffers);
  friend struct PieceBuffer::Release;
  void Return(char* bytes);

  // One entry per buffer not held: its memory, or none while it was never made.
  const commons::Channel<char*> free_;
};

// The next message's data, nothing at the clean end of the stream, or the failure. The view
// must stay valid until the function is called again.
using ReceiveFunc = std::function<commons::Result<std::optional<std::string_view>>()>;

// The next message's data written to the front of `space`: its length (the bytes written only
// when they fit; a longer length is reported without a write), nothing at the clean end of the
// stream, or the failure.
using ReceiveIntoFunc =
    std::function<commons::Result<std::optional<size_t>>(std::span<char> space)>;

// Collects the stream: charges the throttle estimate / 1024 permits before every receive (the
// one that meets the end included), the estimate growing to the largest data seen. Returns the
// bytes at the front of `buffer` (allocated when it is not), or the receive's error, or an error
// when the stream holds more than kPieceSize bytes or more than kMaxEmptyPieceMessages messages
// without data, or the context's error when `ctx` ends in the throttle; on failure no bytes.
commons::Result<PieceBuffer> ReceivePieceFromStreaming(const commons::Context& ctx,
                                                       int64_t initialEstimate,
                                                       throttle::RateLimiter& throttle,
                                                       const ReceiveFunc& receive,
                                                       PieceBuffer buffer = {});
// The same with each message's data written by the receive function straight into the buffer.
commons::Result<PieceBuffer> ReceivePieceFromStreaming(const commons::Context& ctx,
                                                       int64_t initialEstimate,
                                                       throttle::RateLimiter& throttle,
                                                       const ReceiveIntoFunc& receive,
                                                       PieceBuffer buffer = {});

// Whether the error (or one it wraps) is a RESOURCE_EXHAUSTED status: a full serving pool.
bool IsResourceExhausted(const std::optional<commons::Error>& err);

}  // namespace p2p::common::pieces
