// The watcher against flags flipped and calls added and removed from several threads; built
// under ThreadSanitizer as well.
#include "access/client/server_call/cancel_watcher.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace access_client::server_call {
namespace {

TEST(CancelWatcherTest, CancelsOnceWhenMarkedAndNeverAfterRemoval) {
  CancelWatcher watcher(std::chrono::milliseconds(1));
  constexpr int kThreads = 4, kCalls = 50;
  std::atomic<bool> marked[kThreads][kCalls] = {};
  std::atomic<int> cancels[kThreads][kCalls] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint64_t> ids;
      for (int c = 0; c < kCalls; ++c) {
        ids.push_back(
            watcher.Add([&, t, c] { return marked[t][c].load(); }, [&, t, c] { ++cancels[t][c]; }));
      }
      // Even calls are cancelled and waited for, odd ones removed unmarked.
      for (int c = 0; c < kCalls; ++c) {
        if (c % 2 == 0) {
          marked[t][c] = true;
        } else {
          watcher.Remove(ids[c]);
        }
      }
      for (int c = 0; c < kCalls; c += 2) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (cancels[t][c] == 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        watcher.Remove(ids[c]);  // already forgotten: no effect
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int c = 0; c < kCalls; ++c) {
      marked[t][c] = true;  // a removed call is not looked at again
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int t = 0; t < kThreads; ++t) {
    for (int c = 0; c < kCalls; ++c) {
      EXPECT_EQ(cancels[t][c].load(), c % 2 == 0 ? 1 : 0) << t << " " << c;
    }
  }
}

}  // namespace
}  // namespace access_client::server_call
