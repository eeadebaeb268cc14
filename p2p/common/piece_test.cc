#include "p2p/common/piece.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "p2p/common/piece_json.h"

namespace p2p::common {
namespace {

TEST(CalcCrc32Test, KnownValues) {
  EXPECT_EQ(CalcCrc32(std::string_view()), 0u);
  EXPECT_EQ(CalcCrc32(std::string_view("123456789")), 0xCBF43926u);
  EXPECT_EQ(CalcCrc32(std::string_view("a")), 0xE8B7BE43u);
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
}  // namespace p2p::common
