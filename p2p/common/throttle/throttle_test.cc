#include "p2p/common/throttle/throttle.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/common/config/in_memory_common_config.h"
#include "p2p/common/throttle/fake_clock.h"
#include "p2p/common/throttle/work_token.h"

namespace p2p::common::throttle {
namespace {

using std::chrono::nanoseconds;

const commons::Context bg = commons::Context::Background();

TEST(RateLimiterTest, PermitsAreSpacedByTheIntervalWithoutIdleCredit) {
  EXPECT_EQ(PermitInterval(1024), nanoseconds(976562));
  EXPECT_EQ(PermitInterval(3), nanoseconds(333333333));

  FakeClock clock(FakeClock::kAutoAdvance);
  const nanoseconds t = PermitInterval(1024);
  auto limiter = NewRateLimiter(1024, clock);
  const auto t0 = clock.Now();
  limiter->Use(bg, 1);  // the first permit ever comes at once
  limiter->Use(bg, 0);
  EXPECT_EQ(clock.Now(), t0);
  limiter->Use(bg, 512);
  EXPECT_EQ(clock.Now(), t0 + 512 * t);

  // After a pause the next permit is granted at once, and the one after T later: no burst.
  clock.Advance(std::chrono::seconds(10));
  const auto t1 = clock.Now();
  limiter->Use(bg, 1);
  EXPECT_EQ(clock.Now(), t1);
  limiter->Use(bg, 2);
  EXPECT_EQ(clock.Now(), t1 + 2 * t);
}

TEST(RateLimiterTest, UnlimitedThrottlesNeverSleep) {
  for (int64_t limit : {0, -5}) {
    FakeClock clock(FakeClock::kAutoAdvance);
    auto limiter = NewRateLimiter(limit, clock);
    for (int i = 0; i < 3; ++i) limiter->Use(bg, 1 << 20);
    EXPECT_TRUE(clock.Sleeps().empty()) << limit;
  }
}

TEST(RateLimiterTest, ConcurrentTakersAreServedInArrivalOrder) {
  FakeClock clock;
  const nanoseconds t = PermitInterval(1024);
  auto limiter = NewRateLimiter(1024, clock);
  const auto t0 = clock.Now();
  limiter->Use(bg, 1);

  std::vector<int> done;
  std::mutex mu;
  auto taker = [&](int id) {
    limiter->Use(bg, 1);
    std::lock_guard lock(mu);
    done.push_back(id);
  };
  std::thread a(taker, 1);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  std::thread b(taker, 2);
  ASSERT_TRUE(clock.WaitForSleepers(2));
  EXPECT_EQ(clock.Sleeps(), (std::vector<Clock::time_point>{t0, t0 + t, t0 + 2 * t}));

  clock.Advance(t);
  a.join();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(done, std::vector<int>{1});
  }
  clock.Advance(t);
  b.join();
  EXPECT_EQ(done, (std::vector<int>{1, 2}));
}

// A transfer that is cancelled while it waits stops waiting at once (so its serving slot comes
// back), and permits it never took are not charged to the takers after it.
TEST(RateLimiterTest, TheContextEndsTheWaitAndGivesTheReservationBack) {
  FakeClock clock;
  const nanoseconds t = PermitInterval(1);
  auto limiter = NewRateLimiter(1, clock);
  const auto t0 = clock.Now();
  ASSERT_TRUE(limiter->Use(bg, 1));

  auto [ctx, cancel] = commons::WithCancel(bg);
  commons::Status waited;
  std::thread slow([&, ctx = ctx] { waited = limiter->Use(ctx, 512); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  slow.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), commons::CanceledError().message());
  EXPECT_EQ(clock.Now(), t0);

  clock.SetMode(FakeClock::kAutoAdvance);
  ASSERT_TRUE(limiter->Use(bg, 1));
  EXPECT_EQ(clock.Now(), t0 + t);

  // An ended context is refused before any wait, by limited and unlimited throttles alike.
  EXPECT_FALSE(limiter->Use(ctx, 1));
  EXPECT_FALSE(NewRateLimiter(0, clock)->Use(ctx, 1));
  EXPECT_EQ(clock.Now(), t0 + t);
}

TEST(WorkTokenTest, PoolGrantsUpToItsSizeAndNeverGrowsPastIt) {
  WorkToken pool(2);
  EXPECT_TRUE(pool.ImmediatelyGet());
  EXPECT_TRUE(pool.ImmediatelyGet());
  EXPECT_FALSE(pool.ImmediatelyGet());
  pool.Return();
  EXPECT_TRUE(pool.ImmediatelyGet());
  pool.Return();
  pool.Return();
  pool.Return();  // on a full pool: nothing
  EXPECT_EQ(pool.Free(), 2);

  for (int64_t size : {0, -3}) {
    WorkToken empty(size);
    EXPECT_FALSE(empty.ImmediatelyGet()) << size;
    empty.Return();
    EXPECT_FALSE(empty.ImmediatelyGet()) << size;
    EXPECT_EQ(empty.Size(), 0);
  }
}

TEST(WorkTokenTest, SizeIsReadOnceAndTheGuardReturnsItsToken) {
  config::CommonConfigValues values;
  values.MaximumPeersToServe = 1;
  config::InMemoryCommonConfig config(values);
  WorkTokenPtr pool = NewWorkToken(config);
  values.MaximumPeersToServe = 5;
  config.Set(values);
  EXPECT_EQ(pool->Size(), 1);
  {
    WorkTokenGuard first(*pool);
    EXPECT_TRUE(first);
    WorkTokenGuard second(*pool);
    EXPECT_FALSE(second);
  }
  EXPECT_EQ(pool->Free(), 1);
}

TEST(WorkTokenTest, ConcurrentTakersNeverHoldMoreThanTheSize) {
  WorkToken pool(3);
  std::atomic<int> held{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        WorkTokenGuard g(pool);
        if (!g) continue;
        int now = ++held;
        int m = most.load();
        while (now > m && !most.compare_exchange_weak(m, now)) {
        }
        --held;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(pool.Free(), 3);
}

}  // namespace
}  // namespace p2p::common::throttle
