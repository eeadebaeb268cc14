// fuzz_piece_message: the raw piece message reader on arbitrary bytes. The first byte sizes the
// space left in the receiver's buffer (a heap block of exactly that size, so a write past it is an
// ASan report); the rest is the message, delivered in slices whose sizes come from the input. The
// reader must accept exactly what the generated GetPieceResponse parser accepts and give the same
// data; it writes only when the data fits. The writer's form of the parsed data must read back the
// same.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "fuzz_common.h"
#include "p2p/common/pieces/piece_message.h"
#include "p2p/common/protocols/file_provider.pb.h"

namespace {

namespace pieces = p2p::common::pieces;

grpc::ByteBuffer Sliced(const std::string& message, uint8_t seed) {
  std::vector<grpc::Slice> slices;
  size_t step = 1 + seed % 13;
  for (size_t at = 0; at < message.size(); at += step, step = 1 + (step * 7 + seed) % 13) {
    const size_t n = std::min(step, message.size() - at);
    slices.emplace_back(message.data() + at, n);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// Reads `buffer` into a heap block of exactly `space` bytes; the data when it fitted.
commons::Result<size_t> Read(const grpc::ByteBuffer& buffer, size_t space, std::string& data) {
  std::unique_ptr<char[]> out(new char[space == 0 ? 1 : space]);
  commons::Result<size_t> n = pieces::CopyPieceData(buffer, std::span<char>(out.get(), space));
  if (n && *n <= space) data.assign(out.get(), *n);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const uint8_t first = bytes[0];
  const std::string message(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  // Little room, about the message's size, or plenty: every way the data can (not) fit.
  const size_t space = first < 86    ? first % 8
                       : first < 171 ? message.size() - std::min<size_t>(message.size(), first % 4)
                                     : message.size() + first % 8;

  com::tarvos::p2p::v1::client::GetPieceResponse reference;
  const bool parsed = reference.ParseFromString(message);
  std::string data;
  commons::Result<size_t> n = Read(Sliced(message, first), space, data);
  if (n.has_value() != parsed) {
    fuzz::Fail(parsed ? "the reader refuses what the parser accepts: " + n.error().message()
                      : "the reader accepts what the parser refuses");
  }
  if (!parsed) return 0;
  if (*n != reference.data().size()) fuzz::Fail("the reader and the parser differ in length");
  if (*n <= space && data != reference.data()) fuzz::Fail("the reader and the parser differ");

  // The writer's message for the same data reads back to it and is what the parser would write.
  const std::string& want = reference.data();
  grpc::ByteBuffer written = pieces::PieceMessage(want, nullptr);
  std::vector<grpc::Slice> slices;
  std::string flat;
  if (written.Length() != 0) {
    if (!written.Dump(&slices).ok()) fuzz::Fail("the writer's message cannot be read");
    for (const grpc::Slice& s : slices) {
      flat.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  com::tarvos::p2p::v1::client::GetPieceResponse canonical;
  canonical.set_data(want);
  if (flat != canonical.SerializeAsString()) {
    fuzz::Fail("the writer differs from the parser's form");
  }
  std::string back;
  commons::Result<size_t> again = Read(written, want.size(), back);
  if (!again || back != want) fuzz::Fail("the writer's message does not read back");
  return 0;
}
