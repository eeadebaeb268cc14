#include "p2p/common/pieces/receive.h"

#include <algorithm>
#include <cstring>

#include "commons/base/format.h"

namespace p2p::common::pieces {

PieceBuffer PieceBuffer::Allocate() {
  PieceBuffer b;
  b.data_ = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(kPieceSize));
  return b;
}

void PieceBuffer::set_size(size_t n) { size_ = std::min(n, static_cast<size_t>(kPieceSize)); }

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
