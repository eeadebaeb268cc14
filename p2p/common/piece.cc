#include "p2p/common/piece.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace p2p::common {

uint32_t CalcCrc32(std::span<const char> bytes) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
  size_t left = bytes.size();
  // crc32_z takes a z_size_t; feed it in steps that fit any build of zlib.
  constexpr size_t kStep = size_t{1} << 30;
  while (left > 0) {
    size_t n = std::min(left, kStep);
    crc = crc32_z(crc, data, n);
    data += n;
    left -= n;
  }
  return static_cast<uint32_t>(crc);
}

std::array<uint8_t, 4> Crc32Bytes(uint32_t crc) {
  return {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
          static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
}

MetaPiece NewMetaPiece(std::span<const char> bytes) {
  return MetaPiece{Crc32Bytes(CalcCrc32(bytes)), static_cast<int64_t>(bytes.size())};
}

}  // namespace p2p::common
