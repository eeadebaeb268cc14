#include "ferrant/blob/sha256_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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
      want.push_back(Sha256Hex(std::string_view(data).substr(offset, n)));
      hash.Submit(hash.Acquire(), 0);
    }
    EXPECT_EQ(hash.Finish(), Sha256Hex(data)) << threads;
    EXPECT_EQ(hash.BlockSums(), want) << threads;
  }
}

// The sink sees every non-empty block once, in order, and a block comes back only after the sink
// and both digests are done with it (two blocks for three consumers). After the first failing
// call the sink sees nothing more and the failure is kept.
TEST(Sha256PipelineTest, SinkGetsTheBlocksInOrderAndStopsAtItsFirstFailure) {
  const size_t kSize = 4096;
  const std::string data = testing::RandomBytes(53 * kSize + 17, 9);
  for (int failAt : {-1, 20}) {
    std::string sunk;
    int calls = 0;
    Sha256Pipeline hash({.blocks = 2,
                         .blockSize = kSize,
                         .blockDigestThreads = 2,
                         .sink = [&](std::span<const char> bytes) -> commons::Status {
                           if (calls++ == failAt) {
                             return commons::Unexpected(
                                 commons::Errorf(commons::kinds::kDataLoss, "disk full"));
                           }
                           sunk.append(bytes.data(), bytes.size());
                           return {};
                         }});
    for (size_t offset = 0; offset < data.size(); offset += kSize) {
      std::span<char> block = hash.Acquire();
      size_t n = std::min(kSize, data.size() - offset);
      std::memcpy(block.data(), data.data() + offset, n);
      hash.Submit(block, n);
      hash.Submit(hash.Acquire(), 0);
    }
    EXPECT_EQ(hash.Finish(), Sha256Hex(data));
    if (failAt < 0) {
      EXPECT_TRUE(sunk == data);
      EXPECT_TRUE(hash.SinkStatus());
      EXPECT_FALSE(hash.SinkFailed());
    } else {
      EXPECT_TRUE(sunk == data.substr(0, static_cast<size_t>(failAt) * kSize));
      EXPECT_TRUE(hash.SinkFailed());
      ASSERT_FALSE(hash.SinkStatus());
      EXPECT_EQ(hash.SinkStatus().error().message(), "disk full");
    }
  }
}

// A digest handed to the pipeline for a stretch of bytes and taken back goes on as if it had
// stayed: nothing submitted before CopyStateTo may be missing from it.
TEST(Sha256PipelineTest, DigestMovesToThePipelineAndBack) {
  const std::string data = testing::RandomBytes(300000, 5);
  Sha256Pipeline side({.blocks = 2, .blockSize = 4096});
  for (size_t start : {0, 1, 70001}) {
    Sha256 h;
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
    EXPECT_EQ(h.HexSum(), Sha256Hex(std::string_view(data).substr(0, end + 99))) << start;
  }
}

}  // namespace
}  // namespace ferrant::blob
