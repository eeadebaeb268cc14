#include "p2p/common/pieces/piece.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "p2p/common/pieces/piece_json.h"

namespace p2p::common::pieces {
namespace {

using BitBytes = std::vector<uint8_t>;

TEST(PieceArithmeticTest, SizesGivePiecesAndFullBitfields) {
  struct Case {
    int64_t size;
    int64_t pieces;
    BitBytes full;
  };
  const Case cases[] = {
      {0, 0, {}},
      {1, 1, {0x01}},
      {kPieceSize, 1, {0x01}},
      {kPieceSize + 1, 2, {0x03}},
      {9 * kPieceSize, 9, {0xFF, 0x01}},
      {16 * kPieceSize, 16, {0xFF, 0xFF}},
      {16 * kPieceSize + 1, 17, {0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto n = NumberOfPiecesAndBytes(c.size);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, (PiecesAndBytes{c.pieces, static_cast<int64_t>(c.full.size())}));
    EXPECT_EQ(CountPiecesIn(c.size).value(), c.pieces);
    auto full = FullBitfieldForSize(c.size, c.pieces);
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, c.full);
    EXPECT_EQ(CountOneBitsInBytes(*full), c.pieces);
  }
  EXPECT_FALSE(NumberOfPiecesAndBytes(-1));
  EXPECT_FALSE(CountPiecesIn(-kPieceSize));
  EXPECT_FALSE(FullBitfieldForSize(-1, 100));
  // A reported size is bounded like a reported piece number: refused, not allocated.
  EXPECT_FALSE(FullBitfieldForSize(9 * kPieceSize, 8));
  EXPECT_FALSE(FullBitfieldForSize(std::numeric_limits<int64_t>::max(), 1 << 20));
  EXPECT_EQ(FullBitfieldForSize(9 * kPieceSize, 9).value(), (BitBytes{0xFF, 0x01}));
  EXPECT_EQ(CountOneBitsInBytes(BitBytes{}), 0);
}

TEST(PieceArithmeticTest, GrowAndSetBits) {
  struct Case {
    BitBytes before;
    int64_t piece;
    BitBytes grown;
    BitBytes set;
  };
  const Case cases[] = {
      {{}, 0, {0x00}, {0x01}},
      {{}, 8, {0x00, 0x00}, {0x00, 0x01}},
      {{0x10}, 7, {0x10}, {0x90}},
      {{0x05}, 9, {0x05, 0x00}, {0x05, 0x02}},
      {{0x01, 0x00, 0x04}, 1, {0x01, 0x00, 0x04}, {0x03, 0x00, 0x04}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    BitBytes b = c.before;
    ASSERT_TRUE(IncreaseBitfieldIfNeeded(b, c.piece, 100));
    EXPECT_EQ(b, c.grown);
    EXPECT_TRUE(SetBitInByte(b, c.piece));
    EXPECT_EQ(b, c.set);
  }
}

TEST(PieceArithmeticTest, RefusesPiecesOutsideTheirBounds) {
  BitBytes b{0x05};
  EXPECT_FALSE(IncreaseBitfieldIfNeeded(b, -1, 100));
  EXPECT_FALSE(IncreaseBitfieldIfNeeded(b, 9, 9));  // one past the piece count
  EXPECT_FALSE(IncreaseBitfieldIfNeeded(b, std::numeric_limits<int64_t>::max(), 9));
  EXPECT_EQ(b, BitBytes{0x05});
  EXPECT_TRUE(IncreaseBitfieldIfNeeded(b, 8, 9));
  EXPECT_EQ(b, (BitBytes{0x05, 0x00}));

  // Only the bytes of the bitfield are ever written, whatever the piece number.
  BitBytes guarded{0x00, 0x00, 0x00};
  std::span<uint8_t> middle(guarded.data() + 1, 1);
  EXPECT_FALSE(SetBitInByte(middle, -1));
  EXPECT_FALSE(SetBitInByte(middle, -8));
  EXPECT_FALSE(SetBitInByte(middle, 8));
  EXPECT_EQ(guarded, (BitBytes{0x00, 0x00, 0x00}));
}

TEST(CalcCrc32Test, KnownValues) {
  EXPECT_EQ(CalcCrc32(std::string_view()), 0u);
  EXPECT_EQ(NewMetaPiece({}).Checksum, (std::array<uint8_t, Crc32Size>{0, 0, 0, 0}));
  EXPECT_EQ(CalcCrc32(std::string_view("123456789")), 0xCBF43926u);
  EXPECT_EQ(CalcCrc32(std::string_view("a")), 0xE8B7BE43u);
}

uint32_t ZlibCrc32(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

TEST(CalcCrc32Test, EqualsZlibAtEveryLengthAndAlignment) {
  std::mt19937_64 rng(26);
  std::string buf(5000000 + 16, '\0');
  for (char& c : buf) c = static_cast<char>(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 257; ++n) lengths.push_back(n);
  for (size_t n : {size_t{kPieceSize}, size_t{kPieceSize} + 1, size_t{5000000}}) {
    lengths.push_back(n);
  }
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t n : lengths) {
      std::string_view bytes(buf.data() + offset, n);
      ASSERT_EQ(CalcCrc32(bytes), ZlibCrc32(bytes)) << "offset " << offset << " length " << n;
    }
  }

  // Chained over random split points, the incremental form gives the one-pass value.
  std::string_view whole(buf.data(), kPieceSize + 1);
  for (int round = 0; round < 50; ++round) {
    std::vector<size_t> cuts{0, whole.size()};
    for (int i = 0; i < 5; ++i) cuts.push_back(rng() % (whole.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    uint32_t crc = 0;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      crc = CalcCrc32(crc, whole.substr(cuts[i], cuts[i + 1] - cuts[i]));
    }
    ASSERT_EQ(crc, ZlibCrc32(whole)) << "round " << round;
  }
}

TEST(CalcCrc32Test, MetaPieceHoldsLittleEndianBytes) {
  std::string bytes = "123456789";
  MetaPiece m = NewMetaPiece(bytes);
  EXPECT_EQ(m.Size, 9);
  EXPECT_EQ(m.Checksum, (std::array<uint8_t, 4>{0x26, 0x39, 0xF4, 0xCB}));
}

TEST(BlobPartJsonTest, RoundTrip) {
  nlohmann::ordered_json j = std::vector<BlobPart>{{10, 20}, {0, 5}};
  EXPECT_EQ(j.dump(), R"([{"start":10,"end":20},{"start":0,"end":5}])");
  auto back =
      nlohmann::json::parse(R"([{"start":1,"end":2},{"end":7}])").get<std::vector<BlobPart>>();
  EXPECT_EQ(back, (std::vector<BlobPart>{{1, 2}, {0, 7}}));
}

}  // namespace
}  // namespace p2p::common::pieces
