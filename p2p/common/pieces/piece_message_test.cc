#include "p2p/common/pieces/piece_message.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/common/protocols/file_provider.pb.h"

namespace p2p::common::pieces {
namespace {

namespace pb = com::tarvos::p2p::v1::client;

std::string FilledBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

std::string Flat(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(b.Dump(&slices).ok());
  std::string out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// A message of `wire` bytes cut into slices of `cut` bytes (the last shorter).
grpc::ByteBuffer Sliced(const std::string& wire, size_t cut) {
  std::vector<grpc::Slice> slices;
  for (size_t at = 0; at < wire.size(); at += cut) {
    slices.emplace_back(wire.data() + at, std::min(cut, wire.size() - at));
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::string Serialized(const std::string& data) {
  pb::GetPieceResponse m;
  m.set_data(data);
  return m.SerializeAsString();
}

TEST(PieceMessageTest, IsTheGeneratedSerializationAndHoldsItsOwnerUntilReleased) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{16384}, size_t{524288},
                   size_t{2097152}}) {
    SCOPED_TRACE(n);
    auto data = std::make_shared<const std::string>(FilledBytes(n));
    {
      grpc::ByteBuffer message = PieceMessage(*data, data);
      EXPECT_EQ(Flat(message), Serialized(*data));
      EXPECT_EQ(data.use_count(), n > 0 ? 2 : 1);  // an empty message references nothing
    }
    EXPECT_EQ(data.use_count(), 1);
  }
}

TEST(PieceMessageTest, CopyPieceDataReadsWhatTheGeneratedClassAccepts) {
  pb::GetPieceResponse twice;  // a repeated field: the last one counts
  twice.set_data("first");
  std::string repeated = twice.SerializeAsString() + Serialized("second");
  std::string unknown = Serialized("data") + std::string("\x10\x05", 2);  // field 2, varint 5
  std::string overlong = std::string("\x0a\x83\x00", 3) + "abc";          // length in two bytes
  struct Case {
    const char* name;
    std::string wire;
    std::string data;
  };
  const Case cases[] = {
      {"empty message", "", ""},
      {"one byte", Serialized("x"), "x"},
      {"a sub-piece", Serialized(FilledBytes(524288)), FilledBytes(524288)},
      {"repeated field", repeated, "second"},
      {"unknown field", unknown, "data"},
      {"overlong length", overlong, "abc"},
  };
  for (const Case& c : cases) {
    for (size_t cut : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + " in slices of " + std::to_string(cut));
      std::string out(c.data.size() + 4, '#');
      auto n = CopyPieceData(Sliced(c.wire, cut), std::span<char>(out));
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, c.data.size());
      EXPECT_EQ(out.substr(0, *n), c.data);
      EXPECT_EQ(out.substr(*n), "####");
    }
  }
}

TEST(PieceMessageTest, CopyPieceDataNeverWritesPastItsSpaceAndRefusesMalformedMessages) {
  // Longer than the space: the length, nothing written.
  std::string out(100, '#');
  auto n = CopyPieceData(Sliced(Serialized(FilledBytes(101)), 7), std::span<char>(out));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 101u);
  EXPECT_EQ(out, std::string(100, '#'));

  const std::string malformed[] = {
      std::string("\x0a\x05", 2) + "abc",          // length past the end
      std::string("\x0a\xff\xff\xff\xff\x0f", 6),  // a 4 GiB length in a 6-byte message
      std::string("\x0a", 1),                      // tag without a length
      std::string("\x0a\x80", 2),                  // unfinished length
      std::string("\x0b\x00", 2),                  // wire type 3 (a group) never closed
      std::string("\x00\x00", 2),                  // field number 0
  };
  for (const std::string& wire : malformed) {
    SCOPED_TRACE(testing::PrintToString(wire));
    std::string space(16, '#');
    auto bad = CopyPieceData(Sliced(wire, 1), std::span<char>(space));
    EXPECT_FALSE(bad);
    EXPECT_EQ(space, std::string(16, '#'));
  }
}

}  // namespace
}  // namespace p2p::common::pieces
