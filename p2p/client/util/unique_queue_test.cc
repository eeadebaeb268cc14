#include "p2p/client/util/unique_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace p2p::client::util {
namespace {

using namespace std::chrono_literals;
using Item = std::pair<std::string, std::optional<int>>;

const commons::Context kQueueBg = commons::Context::Background();

TEST(UniqueQueueTest, AKeyIsQueuedOnceWithItsFirstValue) {
  UniqueQueue<int> queue(100);
  ASSERT_TRUE(queue.Add(kQueueBg, "a", 1));
  ASSERT_TRUE(queue.Add(kQueueBg, "b", 2));
  ASSERT_TRUE(queue.Add(kQueueBg, "a", 3));
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_EQ(queue.Next(kQueueBg, false), Item("a", 1));
  // Taken: the next Add queues it anew, behind b, with its new value.
  ASSERT_TRUE(queue.Add(kQueueBg, "a", 4));
  EXPECT_EQ(queue.Next(kQueueBg, false), Item("b", 2));
  EXPECT_EQ(queue.Next(kQueueBg, false), Item("a", 4));
  EXPECT_EQ(queue.Next(kQueueBg, false), Item());
}

TEST(UniqueQueueTest, NextWithoutWaitOnAnEmptyQueueAnswersAtOnce) {
  UniqueQueue<int> queue(1);
  EXPECT_EQ(queue.Next(kQueueBg, false), Item());
  // With wait, only the context's end gives up.
  auto [ctx, cancel] = commons::WithCancel(kQueueBg);
  cancel();
  EXPECT_EQ(queue.Next(ctx, true), Item());
}

TEST(UniqueQueueTest, AFullQueueHoldsTheNextNewKeyUntilOneIsTaken) {
  UniqueQueue<int> queue(100);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue.Add(kQueueBg, "k" + std::to_string(i), i));
  // A key already queued never waits.
  ASSERT_TRUE(queue.Add(kQueueBg, "k7", -1));

  std::atomic<bool> added{false};
  std::thread adder([&] {
    EXPECT_TRUE(queue.Add(kQueueBg, "k100", 100));
    added = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(added.load());
  EXPECT_EQ(queue.Next(kQueueBg, true), Item("k0", 0));
  adder.join();
  EXPECT_TRUE(added.load());
  EXPECT_EQ(queue.Size(), 100u);

  // A waiting Add ends with its context and leaves the key free to be queued later.
  auto [ctx, cancel] = commons::WithTimeout(kQueueBg, 20ms);
  EXPECT_FALSE(queue.Add(ctx, "late", 1));
  EXPECT_EQ(queue.Next(kQueueBg, false), Item("k1", 1));
  ASSERT_TRUE(queue.Add(kQueueBg, "late", 2));
}

// Many adders of overlapping keys and one taker: every key that was added comes out, and never
// twice while it was queued.
TEST(UniqueQueueTest, ConcurrentAddersAndATaker) {
  UniqueQueue<int> queue(4);
  constexpr int kAdders = 4, kKeys = 50;
  std::vector<std::thread> adders;
  for (int a = 0; a < kAdders; ++a) {
    adders.emplace_back([&queue, a] {
      for (int i = 0; i < kKeys; ++i) EXPECT_TRUE(queue.Add(kQueueBg, std::to_string(i), a));
    });
  }
  std::set<std::string> seen;
  std::atomic<bool> done{false};
  std::thread closer([&] {
    for (auto& t : adders) t.join();
    done = true;
  });
  while (!done || queue.Size() > 0) {
    auto [key, value] = queue.Next(kQueueBg, false);
    if (key.empty()) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_TRUE(value.has_value());
    seen.insert(key);
  }
  closer.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kKeys));
}

}  // namespace
}  // namespace p2p::client::util
