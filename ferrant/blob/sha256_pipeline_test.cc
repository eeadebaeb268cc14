#include "ferrant/blob/sha256_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "commons/crypto/primitives.h"
#include "commons/crypto/sha256.h"
#include "ferrant/blob/blob_testutil.h"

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
    EXPECT_EQ(hash.Finish(), commons::crypto::primitives::Sha256Hex(data)) << blocks;
  }
  Sha256Pipeline empty;
  EXPECT_EQ(empty.Finish(), commons::crypto::primitives::Sha256Hex(std::string()));
}

// Each block's own digest lands at its submission position, whichever pool thread finished it
// first; empty submissions are no blocks; and a block comes back only when both digests are done
// (two blocks for four threads: a block handed out early would be overwritten under a digest).
TEST(Sha256PipelineTest, BlockDigestsInSubmissionOrder) {
  const size_t kSize = 4096;
  const std::string data = testing::RandomBytes(37 * kSize + 100, 3);
  for (size_t threads : {1, 3}) {
    Sha256Pipeline hash({.blocks = 2, .blockSize = kSize, .blockDigestThreads = threads});
    std::vector<std::string> want;
    for (size_t offset = 0; offset < data.size(); offset += kSize) {
      std::span<char> block = hash.Acquire();
      size_t n = std::min(kSize, data.size() - offset);
      std::memcpy(block.data(), data.data() + offset, n);
      hash.Submit(block, n);
      want.push_back(
          commons::crypto::primitives::Sha256Hex(std::string_view(data).substr(offset, n)));
      hash.Submit(hash.Acquire(), 0);
    }
    EXPECT_EQ(hash.Finish(), commons::crypto::primitives::Sha256Hex(data)) << threads;
    EXPECT_EQ(hash.BlockSums(), want) << threads;
  }
}

// A digest handed to the pipeline for a stretch of bytes and taken back goes on as if it had
// stayed: nothing submitted before CopyStateTo may be missing from it.
TEST(Sha256PipelineTest, DigestMovesToThePipelineAndBack) {
  const std::string data = testing::RandomBytes(300000, 5);
  Sha256Pipeline side({.blocks = 2, .blockSize = 4096});
  for (size_t start : {0, 1, 70001}) {
    commons::crypto::primitives::Sha256 h;
    h.Update(std::string_view(data).substr(0, start));
    side.Restart(h);
    const size_t end = start + 200000;
    for (size_t offset = start; offset < end; offset += 4096) {
      std::span<char> block = side.Acquire();
      size_t n = std::min<size_t>(4096, end - offset);
      std::memcpy(block.data(), data.data() + offset, n);
      side.Submit(block, n);
    }
    side.CopyStateTo(h);
    h.Update(std::string_view(data).substr(end, 99));
    EXPECT_EQ(h.HexSum(),
              commons::crypto::primitives::Sha256Hex(std::string_view(data).substr(0, end + 99)))
        << start;
  }
}

}  // namespace
}  // namespace ferrant::blob
