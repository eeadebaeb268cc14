#include "commons/base/large_blocks.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace commons::memory {
namespace {

constexpr size_t kHuge = size_t{2} << 20;

bool Aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % kHuge == 0; }

TEST(LargeBlocksTest, BlocksAreAlignedWritableAndReusedOnlyForTheirOwnLength) {
  DropIdleLargeBlocks();
  const size_t piece = kHuge + 1;  // a 2 MiB string with its terminator
  void* a = AllocateLargeBlock(piece);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(Aligned(a));
  std::memset(a, 0x5a, piece);

  EXPECT_TRUE(ReleaseLargeBlock(a));
  const size_t idle = IdleLargeBytes();
  EXPECT_EQ(idle, kHuge + 4096);
  void* other = AllocateLargeBlock(3 * kHuge);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, a) << "a block of another length is never handed out";
  EXPECT_EQ(IdleLargeBytes(), idle);
  void* again = AllocateLargeBlock(piece);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(Aligned(again));
  EXPECT_EQ(IdleLargeBytes(), idle - (kHuge + 4096))
      << "a released block of the same length is handed out again";
  std::memset(again, 0x5b, piece);
  EXPECT_TRUE(ReleaseLargeBlock(again));
  EXPECT_TRUE(ReleaseLargeBlock(other));

  EXPECT_EQ(AllocateLargeBlock(kLargeBlockMin - 1), nullptr);
  EXPECT_EQ(AllocateLargeBlock(SIZE_MAX), nullptr);
  EXPECT_FALSE(ReleaseLargeBlock(nullptr));
  int onStack = 0;
  EXPECT_FALSE(ReleaseLargeBlock(&onStack));
}

TEST(LargeBlocksTest, IdleBlocksStayWithinTheirCap) {
  std::vector<void*> blocks;
  for (size_t held = 0; held < kIdleLargeBytesCap + 4 * kHuge; held += kHuge) {
    blocks.push_back(AllocateLargeBlock(kHuge));
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (void* b : blocks) EXPECT_TRUE(ReleaseLargeBlock(b));
  EXPECT_LE(IdleLargeBytes(), kIdleLargeBytesCap);
  DropIdleLargeBlocks();
  EXPECT_EQ(IdleLargeBytes(), 0u);
}

// What a program's operator new and delete route through: both kinds of request come back usable
// and go back to where they came from, and malloc's blocks are never taken for large ones.
TEST(LargeBlocksTest, NewAndDeleteServeSmallAndLargeRequests) {
  std::vector<std::pair<void*, size_t>> blocks;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, kLargeBlockMin - 1, kLargeBlockMin,
                      kHuge + 1, 5 * kHuge + 123}) {
    void* p = NewBlock(size);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(Aligned(p), size >= kLargeBlockMin) << size;
    std::memset(p, 1, size);
    blocks.emplace_back(p, size);
  }
  for (int i = 0; i < 10000; ++i) {
    void* p = NewBlock(48);
    EXPECT_FALSE(Aligned(p));
    blocks.emplace_back(p, 48);
  }
  for (auto [p, size] : blocks) DeleteBlock(p);
  DeleteBlock(nullptr);
}

}  // namespace
}  // namespace commons::memory
