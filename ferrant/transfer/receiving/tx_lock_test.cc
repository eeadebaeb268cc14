#include "ferrant/transfer/receiving/tx_lock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ferrant::transfer {
namespace {

TEST(TxLocksTest, ExclusiveHoldersExcludeEveryoneAndNoEntryIsLeft) {
  TxLocks locks;
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> broken{false};
  auto exclusive = [&] {
    if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
    writers.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "tx";
      for (int i = 0; i < 300; ++i) {
        switch ((t + i) % 4) {
          case 0: {
            auto owner = locks.Lock(id);
            exclusive();
            break;
          }
          case 1:
            if (auto owner = locks.TryLock(id)) exclusive();
            break;
          default: {
            auto shared = locks.LockShared(id);
            readers.fetch_add(1);
            if (writers.load() != 0) broken = true;
            readers.fetch_sub(1);
          }
        }
      }
      // Another id is never held up by these.
      auto other = locks.Lock("tx-" + std::to_string(t));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken);
  EXPECT_EQ(locks.Size(), 0u);
}

TEST(TxLocksTest, SharedHoldersOverlapAndLockWaitsForThem) {
  TxLocks locks;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool released = false;
  std::atomic<bool> ownerSawRelease{false};
  // Each uploader stays until both are in: one at a time would never get there.
  auto uploader = [&] {
    auto shared = locks.LockShared("tx");
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside == 2; });
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
  };
  std::thread first(uploader), second(uploader);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside == 2; }));
  }
  EXPECT_FALSE(locks.TryLock("tx"));
  std::thread finisher([&] {
    auto owner = locks.Lock("tx");
    std::lock_guard lock(mu);
    ownerSawRelease = released;
  });
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  first.join();
  second.join();
  finisher.join();
  EXPECT_TRUE(ownerSawRelease);
  EXPECT_EQ(locks.Size(), 0u);
}

TEST(TxLocksTest, TryLockTakesOnlyAFreeIdAndNeverWaits) {
  TxLocks locks;
  struct Case {
    std::string name;
    bool shared, exclusive, free;
  };
  const std::vector<Case> cases = {
      {"free", false, false, true},
      {"held shared", true, false, false},
      {"held exclusively", false, true, false},
  };
  for (const auto& c : cases) {
    std::optional<TxLocks::Guard> held;
    if (c.shared) held.emplace(locks.LockShared("tx"));
    if (c.exclusive) held.emplace(locks.Lock("tx"));
    auto taken = locks.TryLock("tx");
    EXPECT_EQ(taken.has_value(), c.free) << c.name;
    EXPECT_TRUE(locks.TryLock("other")) << c.name;
    EXPECT_EQ(locks.Size(), 1u) << c.name;
  }
  EXPECT_EQ(locks.Size(), 0u);

  // A guard moved away releases once, from its new place.
  auto owner = locks.Lock("tx");
  TxLocks::Guard moved = std::move(owner);
  EXPECT_FALSE(locks.TryLock("tx"));
  moved = locks.Lock("next");
  EXPECT_TRUE(locks.TryLock("tx"));
  EXPECT_EQ(locks.Size(), 1u);
}

}  // namespace
}  // namespace ferrant::transfer
