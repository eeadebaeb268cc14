#include "commons/base/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace commons {
namespace {

TEST(WorkerPoolTest, RunsEveryTaskOnItsWorkersAlsoAfterOneThrows) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(2);
    pool.Submit([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 200; ++i) {
      pool.Submit([&] {
        {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        ++ran;
      });
    }
  }  // the destructor runs what is queued
  EXPECT_EQ(ran.load(), 200);
  EXPECT_LE(threads.size(), 2u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPoolTest, ABlockedTaskDoesNotHoldTheOthersBack) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> second{false};
  WorkerPool pool(2);
  pool.Submit([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  pool.Submit([&] {
    second = true;
    // A task may submit further tasks.
    pool.Submit([&] {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    });
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return release; });
  EXPECT_TRUE(second.load());
}

}  // namespace
}  // namespace commons
