#include "p2p/common/pieces/buffer_pool.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace p2p::common::pieces {
namespace {

TEST(BufferPoolTest, ReusesReturnedBuffersUpToItsIdleCapAndOutlivesItsHandle) {
  auto pool = BufferPool::Create(64, 1);
  std::shared_ptr<char> a = pool->Get(), b = pool->Get();
  char* first = a.get();
  a.reset();
  b.reset();
  EXPECT_EQ(pool->idle(), 1u);  // the second return is freed
  EXPECT_EQ(pool->Get().get(), first);

  std::shared_ptr<char> kept = pool->Get();
  std::weak_ptr<BufferPool> watch = pool;
  pool.reset();
  EXPECT_FALSE(watch.expired());  // a buffer in use keeps its pool
  kept.reset();
  EXPECT_TRUE(watch.expired());
}

// Buffers are taken on one thread and dropped on others, as gRPC drops its references.
TEST(BufferPoolTest, BuffersTakenAndReturnedOnManyThreadsAreNeverShared) {
  auto pool = BufferPool::Create(256, 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([pool, t] {
      for (int i = 0; i < 500; ++i) {
        std::shared_ptr<char> b = pool->Get();
        std::memset(b.get(), t, pool->BufferSize());
        std::shared_ptr<char> handed = b;
        b.reset();
        std::thread([handed = std::move(handed), t, size = pool->BufferSize()]() mutable {
          for (size_t k = 0; k < size; ++k) ASSERT_EQ(handed.get()[k], static_cast<char>(t));
          handed.reset();
        }).join();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(pool->idle(), 2u);
}

}  // namespace
}  // namespace p2p::common::pieces
