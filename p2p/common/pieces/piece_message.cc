#include "p2p/common/pieces/piece_message.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "commons/base/format.h"
#include "p2p/common/protocols/file_provider.pb.h"

namespace p2p::common::pieces {
namespace {

// Field 1, length-delimited: the tag of `data`.
constexpr uint8_t kDataTag = 0x0a;
constexpr size_t kMaxVarint32 = 5;

void ReleaseOwner(void* owner) { delete static_cast<PieceOwner*>(owner); }

// Copies `out.size()` bytes from offset `from` of the slices.
void CopyFrom(const std::vector<grpc::Slice>& slices, size_t from, std::span<char> out) {
  size_t at = 0;
  for (const grpc::Slice& s : slices) {
    if (at == out.size()) break;
    if (from >= s.size()) {
      from -= s.size();
      continue;
    }
    const size_t n = std::min(s.size() - from, out.size() - at);
    std::memcpy(out.data() + at, s.begin() + from, n);
    at += n;
    from = 0;
  }
}

// The general case (fields repeated or out of the usual form): the generated parser decides.
commons::Result<size_t> ParseAndCopy(const std::vector<grpc::Slice>& slices, size_t total,
                                     std::span<char> out) {
  std::string flat(total, '\0');
  CopyFrom(slices, 0, flat);
  com::tarvos::p2p::v1::client::GetPieceResponse message;
  if (!message.ParseFromString(flat)) {
    return commons::Unexpected(
        commons::Errorf("a piece message of %d bytes does not parse", total));
  }
  const std::string& data = message.data();
  if (data.size() <= out.size()) std::memcpy(out.data(), data.data(), data.size());
  return data.size();
}

}  // namespace

grpc::ByteBuffer PieceMessage(std::string_view data, const PieceOwner& owner) {
  if (data.empty()) return grpc::ByteBuffer(nullptr, 0);  // proto3 leaves an empty field out
  std::array<uint8_t, 1 + kMaxVarint32> header{kDataTag};
  size_t n = 1;
  for (uint64_t v = data.size();; v >>= 7) {
    header[n++] = static_cast<uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
    if (v < 0x80) break;
  }
  const grpc::Slice slices[] = {
      grpc::Slice(header.data(), n),
      grpc::Slice(const_cast<char*>(data.data()), data.size(), ReleaseOwner, new PieceOwner(owner)),
  };
  return grpc::ByteBuffer(slices, 2);
}

commons::Result<size_t> CopyPieceData(const grpc::ByteBuffer& message, std::span<char> out) {
  const size_t total = message.Length();
  if (total == 0) return size_t{0};
  std::vector<grpc::Slice> slices;
  if (!message.Dump(&slices).ok()) {
    return commons::Unexpected(commons::Errorf("cannot read a piece message"));
  }
  // The usual form: the tag, the length, then the data to the end of the message.
  std::array<uint8_t, 1 + kMaxVarint32> header{};
  const size_t headerBytes = std::min(total, header.size());
  CopyFrom(slices, 0, std::span<char>(reinterpret_cast<char*>(header.data()), headerBytes));
  if (header[0] == kDataTag) {
    uint64_t length = 0;
    for (size_t i = 1; i < headerBytes && i <= kMaxVarint32; ++i) {
      length |= static_cast<uint64_t>(header[i] & 0x7f) << (7 * (i - 1));
      if ((header[i] & 0x80) != 0) continue;
      const size_t start = i + 1;
      if (length != total - start) break;
      if (length <= out.size()) CopyFrom(slices, start, out.first(length));
      return static_cast<size_t>(length);
    }
  }
  return ParseAndCopy(slices, total, out);
}

}  // namespace p2p::common::pieces
