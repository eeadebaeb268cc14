#include "ferrant/blob/sha256_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ferrant/blob/blob_testutil.h"
#include "ferrant/blob/sha256.h"

namespace ferrant::blob {
namespace {

// Blocks filled to varying lengths (empty ones included) digest like the bytes in one piece.
TEST(Sha256PipelineTest, DigestEqualsTheOneOfTheWholeStream) {
  const std::string data = testing::RandomBytes(5 * Sha256Pipeline::kBlockSize + 123, 7);
  for (size_t blocks : {1, 2, 4}) {
    Sha256Pipeline hash(blocks);
    size_t offset = 0;
    size_t step = 1;
    while (offset < data.size()) {
      std::span<char> block = hash.Acquire();
      size_t n = std::min({step, block.size(), data.size() - offset});
      std::memcpy(block.data(), data.data() + offset, n);
      hash.Submit(block, n);
      offset += n;
      step = step * 7 + 3;
      hash.Submit(hash.Acquire(), 0);
    }
    EXPECT_EQ(hash.Finish(), Sha256Hex(data)) << blocks;
  }
  Sha256Pipeline empty;
  EXPECT_EQ(empty.Finish(), Sha256Hex(std::string()));
}

}  // namespace
}  // namespace ferrant::blob
