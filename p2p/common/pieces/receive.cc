#include "p2p/common/pieces/receive.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <cstring>

#include "commons/base/format.h"

namespace p2p::common::pieces {

namespace {

constexpr size_t kBufferBytes = static_cast<size_t>(kPieceSize);

char* MapBuffer() {
  void* at = ::mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                    0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(at);
}

void UnmapBuffer(char* bytes) {
  if (bytes != nullptr) ::munmap(bytes, kBufferBytes);
}

}  // namespace

PieceBuffer PieceBuffer::Allocate() {
  PieceBuffer b;
  b.data_ = std::unique_ptr<char[], Release>(new char[kBufferBytes], Release{});
  return b;
}

void PieceBuffer::set_size(size_t n) { size_ = std::min(n, kBufferBytes); }

bool PieceBuffer::PoolRunsLow() const {
  const auto& pool = data_.get_deleter().pool;
  return pool && pool->Available() * 2 < pool->Capacity();
}

void PieceBuffer::Release::operator()(char* bytes) const {
  if (pool) {
    pool->Return(bytes);
  } else {
    delete[] bytes;
  }
}

std::shared_ptr<PieceBufferPool> PieceBufferPool::Create(size_t buffers) {
  return std::shared_ptr<PieceBufferPool>(new PieceBufferPool(std::max<size_t>(buffers, 1)));
}

PieceBufferPool::PieceBufferPool(size_t buffers) : free_(buffers) {
  for (size_t i = 0; i < buffers; ++i) (void)free_.TrySend(nullptr);
}

PieceBufferPool::~PieceBufferPool() {
  // Every buffer is back: the pool ends with its last one.
  while (auto slot = free_.TryRecv()) {
    if (*slot) UnmapBuffer(**slot);
  }
}

commons::Result<PieceBuffer> PieceBufferPool::Acquire(const commons::Context& ctx) {
  auto slot = free_.Recv(ctx);
  if (!slot) return commons::Unexpected(slot.error());
  char* bytes = *slot;
  if (bytes == nullptr) {
    try {
      bytes = MapBuffer();
    } catch (const std::bad_alloc&) {
      (void)free_.TrySend(nullptr);
      throw;
    }
  }
  PieceBuffer b;
  b.data_ = std::unique_ptr<char[], PieceBuffer::Release>(
      bytes, PieceBuffer::Release{shared_from_this()});
  return b;
}

void PieceBufferPool::Return(char* bytes) {
  // There is always room: one slot per buffer, and this one was taken out.
  auto put = free_.TrySend(bytes);
  if (!put || !*put) UnmapBuffer(bytes);
}

commons::Result<PieceBuffer> ReceivePieceFromStreaming(const commons::Context& ctx,
                                                       int64_t initialEstimate,
                                                       throttle::RateLimiter& throttle,
                                                       const ReceiveIntoFunc& receive,
                                                       PieceBuffer buffer) {
  if (!buffer.allocated()) buffer = PieceBuffer::Allocate();
  constexpr size_t kCapacity = static_cast<size_t>(kPieceSize);
  size_t received = 0;
  int64_t estimate = initialEstimate;
  int empty = 0;
  for (;;) {
    if (commons::Status granted = throttle.Use(ctx, estimate / 1024); !granted) {
      return commons::Unexpected(granted.error());
    }
    commons::Result<std::optional<size_t>> next =
        receive(std::span<char>(buffer.data() + received, kCapacity - received));
    if (!next) return commons::Unexpected(next.error());
    if (!next->has_value()) {
      buffer.set_size(received);
      return buffer;
    }
    const size_t size = **next;
    if (size == 0 && ++empty > kMaxEmptyPieceMessages) {
      return commons::Unexpected(commons::Errorf(
          "piece stream sent more than %d messages without data", kMaxEmptyPieceMessages));
    }
    if (size > kCapacity - received) {
      return commons::Unexpected(commons::Errorf(
          commons::kinds::kOutOfRange, "piece stream holds more than %d bytes", kPieceSize));
    }
    received += size;
    estimate = std::max(estimate, static_cast<int64_t>(size));
  }
}

commons::Result<PieceBuffer> ReceivePieceFromStreaming(const commons::Context& ctx,
                                                       int64_t initialEstimate,
                                                       throttle::RateLimiter& throttle,
                                                       const ReceiveFunc& receive,
                                                       PieceBuffer buffer) {
  return ReceivePieceFromStreaming(
      ctx, initialEstimate, throttle,
      ReceiveIntoFunc([&receive](std::span<char> space) -> commons::Result<std::optional<size_t>> {
        commons::Result<std::optional<std::string_view>> next = receive();
        if (!next) return commons::Unexpected(next.error());
        if (!next->has_value()) return std::optional<size_t>();
        const std::string_view data = **next;
        if (data.size() <= space.size() && !data.empty()) {
          std::memcpy(space.data(), data.data(), data.size());
        }
        return std::optional<size_t>(data.size());
      }),
      std::move(buffer));
}

bool IsResourceExhausted(const std::optional<commons::Error>& err) {
  return err && err->Is(commons::kinds::kResourceExhausted);
}

}  // namespace p2p::common::pieces
