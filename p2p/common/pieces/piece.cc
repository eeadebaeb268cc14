#include "p2p/common/pieces/piece.h"

#include <isa-l/crc.h>

#include <fmt/format.h>

#include <bit>

namespace p2p::common::pieces {

namespace {

int64_t CeilDiv(int64_t n, int64_t d) { return n / d + (n % d > 0 ? 1 : 0); }

}  // namespace

commons::Result<PiecesAndBytes> NumberOfPiecesAndBytes(int64_t size) {
  if (size < 0) {
    return commons::Unexpected(commons::Error(commons::kinds::kInvalidArgument,
                                              fmt::format("negative file size {}", size)));
  }
  int64_t pieces = CeilDiv(size, kPieceSize);
  return PiecesAndBytes{pieces, CeilDiv(pieces, 8)};
}

commons::Result<int64_t> CountPiecesIn(int64_t size) {
  auto n = NumberOfPiecesAndBytes(size);
  if (!n) return commons::Unexpected(n.error());
  return n->Pieces;
}

commons::Result<std::vector<uint8_t>> FullBitfieldForSize(int64_t size, int64_t pieceLimit) {
  auto n = NumberOfPiecesAndBytes(size);
  if (!n) return commons::Unexpected(n.error());
  if (n->Pieces > pieceLimit) {
    return commons::Unexpected(commons::Error(
        commons::kinds::kInvalidArgument,
        fmt::format("file size {} has {} pieces, more than {}", size, n->Pieces, pieceLimit)));
  }
  std::vector<uint8_t> bitfield(static_cast<size_t>(n->Bytes), 0xFF);
  if (int rest = static_cast<int>(n->Pieces % 8); rest != 0) {
    bitfield.back() = static_cast<uint8_t>((1u << rest) - 1);
  }
  return bitfield;
}

int64_t CountOneBitsInBytes(std::span<const uint8_t> bitfield) {
  int64_t n = 0;
  for (uint8_t b : bitfield) n += std::popcount(b);
  return n;
}

commons::Status IncreaseBitfieldIfNeeded(std::vector<uint8_t>& bitfield, int64_t pieceNumber,
                                         int64_t pieceLimit) {
  if (pieceNumber < 0 || pieceNumber >= pieceLimit) {
    return commons::Unexpected(commons::Error(
        commons::kinds::kInvalidArgument,
        fmt::format("piece number {} out of range [0, {})", pieceNumber, pieceLimit)));
  }
  auto needed = static_cast<size_t>(pieceNumber / 8 + 1);
  if (bitfield.size() < needed) bitfield.resize(needed, 0);
  return {};
}

bool SetBitInByte(std::span<uint8_t> bitfield, int64_t pieceNumber) {
  if (pieceNumber < 0 || static_cast<uint64_t>(pieceNumber / 8) >= bitfield.size()) return false;
  bitfield[static_cast<size_t>(pieceNumber / 8)] |= static_cast<uint8_t>(1u << (pieceNumber % 8));
  return true;
}

uint32_t CalcCrc32(uint32_t previous, std::span<const char> bytes) {
  // ISA-L picks its code path by CPU at run time; from 0 (and chained) it gives zlib's crc32.
  return crc32_gzip_refl(previous, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size());
}

std::array<uint8_t, 4> Crc32Bytes(uint32_t crc) {
  return {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
          static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
}

MetaPiece NewMetaPiece(std::span<const char> bytes) {
  return MetaPiece{Crc32Bytes(CalcCrc32(bytes)), static_cast<int64_t>(bytes.size())};
}

}  // namespace p2p::common::pieces
