#include "p2p/client/peer/download/stall_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace p2p::client::peer::download {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds, for at most 10 s.
template <class F>
bool EventuallyTrue(F done) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
}

TEST(StallWatchdogTest, CancelsACallWithoutProgressButNotWhilePaused) {
  StallWatchdog dog;
  std::atomic<int> silentCancels{0}, pausedCancels{0};
  auto silent = dog.Watch([&] { ++silentCancels; }, 50ms);
  auto paused = dog.Watch([&] { ++pausedCancels; }, 50ms);
  paused->Pause();
  ASSERT_TRUE(EventuallyTrue([&] { return silent->Stalled(); }));
  EXPECT_EQ(silentCancels, 1);
  // Long past its bound, the paused one is untouched; once resumed, its bound starts again.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(paused->Stalled());
  EXPECT_EQ(pausedCancels, 0);
  paused->Resume();
  ASSERT_TRUE(EventuallyTrue([&] { return paused->Stalled(); }));
  EXPECT_EQ(pausedCancels, 1);
  // A stalled call is cancelled once.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(silentCancels, 1);

  auto unbounded = dog.Watch([] { FAIL() << "a call without a bound was cancelled"; }, 0ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(unbounded->Stalled());
}

TEST(StallWatchdogTest, WatchesComeAndGoFromManyThreads) {
  StallWatchdog dog;
  std::atomic<int> cancels{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Odd threads' calls stall at once; their watches may end while being cancelled.
        auto watch = dog.Watch([&] { ++cancels; }, t % 2 ? 1ns : 10s);
        watch->Progress();
        watch->Pause();
        watch->Resume();
        if (i % 50 == 0) std::this_thread::sleep_for(15ms);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(cancels, 0);
}

}  // namespace
}  // namespace p2p::client::peer::download
