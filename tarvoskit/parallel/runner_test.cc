#include "tarvoskit/parallel/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "commons/base/format.h"

namespace tarvoskit::parallel {
namespace {

using commons::Status;
using commons::Unexpected;

// Counts the tasks running at once and the most seen.
struct Gauge {
  std::atomic<int> now{0};
  std::atomic<int> max{0};
  void Enter() {
    int n = ++now;
    int m = max.load();
    while (n > m && !max.compare_exchange_weak(m, n)) {
    }
  }
  void Leave() { --now; }
};

TEST(RunnerTest, BoundsParallelismAndRunsEveryTaskOnce) {
  for (size_t capacity : {0u, 1u, 5u}) {
    SCOPED_TRACE(capacity);
    auto runner = NewRunner(3, capacity, true);
    Gauge gauge;
    std::latch first_three(3);  // the first three tasks meet, so three do run at once
    std::mutex mu;
    std::multiset<uint32_t> ran;
    std::set<int> workers;
    std::vector<int64_t> nums;
    std::thread producer([&] {
      for (uint32_t i = 0; i < 10; ++i) {
        auto [num, status] = runner->AddTask([&, i](int worker) -> Status {
          gauge.Enter();
          if (i < 3) first_three.arrive_and_wait();
          {
            std::lock_guard lock(mu);
            ran.insert(i);
            workers.insert(worker);
          }
          gauge.Leave();
          return {};
        });
        EXPECT_TRUE(status);
        nums.push_back(num);
      }
      runner->Done();
    });
    runner->Run();
    producer.join();
    EXPECT_EQ(gauge.max, 3);
    EXPECT_EQ(ran, (std::multiset<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(nums, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(std::all_of(workers.begin(), workers.end(), [](int w) { return w >= 0 && w < 3; }));
    EXPECT_TRUE(runner->Errors().empty());
  }
}

TEST(RunnerTest, FailFastDropsWaitingTasksAndRefusesNewOnes) {
  auto runner = NewRunner(1, 1, true);
  std::thread run([&] { runner->Run(); });

  std::promise<void> started;
  std::promise<void> gate;
  auto gate_opened = gate.get_future().share();
  std::atomic<bool> second_ran{false};
  std::vector<std::string> on_error;

  auto first = runner->AddTaskWithError(
      [&](int) -> Status {
        started.set_value();
        gate_opened.wait();
        return Unexpected(commons::Errorf("upload failed"));
      },
      [&](const commons::Error& e) { on_error.push_back(e.message()); });
  EXPECT_EQ(first.num, 0);
  started.get_future().wait();  // the only worker is busy now
  auto second = runner->AddTask([&](int) -> Status {
    second_ran = true;
    return {};
  });
  EXPECT_EQ(second.num, 1);  // waits in the queue, which is now full

  // The producer waits on the full queue while the first task fails and cancels the runner.
  std::thread opener([&] { gate.set_value(); });
  auto third = runner->AddTask([](int) -> Status { return {}; });
  opener.join();
  EXPECT_EQ(third.num, -1);
  ASSERT_FALSE(third.status);
  EXPECT_EQ(third.status.error().message(), "Runner stopped!");
  EXPECT_TRUE(third.status.error().Is(kRunnerStopped));
  EXPECT_EQ(runner->AddTask([](int) -> Status { return {}; }).num, -1);

  runner->Done();
  run.join();
  EXPECT_FALSE(second_ran);
  auto errors = runner->Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.begin()->first, 0u);
  EXPECT_EQ(errors.begin()->second.message(), "upload failed");
  EXPECT_EQ(on_error, (std::vector<std::string>{"upload failed"}));
}

TEST(RunnerTest, WithoutFailFastEveryTaskRunsAndEveryErrorIsKept) {
  auto runner = NewRunner(2, 1, false);
  std::atomic<int> ran{0};
  std::atomic<int> callbacks{0};
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) {
      runner->AddTaskWithError(
          [&, i](int) -> Status {
            ++ran;
            if (i == 1) return Unexpected(commons::Errorf("task %d failed", i));
            if (i == 3) throw std::runtime_error("task 3 threw");
            return {};
          },
          [&](const commons::Error&) { ++callbacks; });
    }
    runner->Done();
  });
  runner->Run();
  producer.join();
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(callbacks, 2);
  auto errors = runner->Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors.at(1).message(), "task 1 failed");
  EXPECT_NE(errors.at(3).message().find("task 3 threw"), std::string::npos);
}

TEST(RunnerTest, WorkerCountBelowOneRunsOneWorker) {
  auto runner = NewRunner(0, 2, false);
  Gauge gauge;
  std::set<int> workers;
  std::thread producer([&] {
    for (int i = 0; i < 6; ++i) {
      runner->AddTask([&](int worker) -> Status {
        gauge.Enter();
        workers.insert(worker);  // one worker: no lock needed, TSan would say otherwise
        gauge.Leave();
        return {};
      });
    }
    runner->Done();
  });
  runner->Run();
  producer.join();
  EXPECT_EQ(gauge.max, 1);
  EXPECT_EQ(workers, (std::set<int>{0}));
}

TEST(RunnerTest, RunWithoutTasksReturnsAfterDone) {
  auto runner = NewRunner(4, 1, true);
  runner->Done();
  runner->Run();
  EXPECT_TRUE(runner->Errors().empty());
  auto late = runner->AddTask([](int) -> Status { return {}; });
  EXPECT_EQ(late.num, -1);
  EXPECT_FALSE(late.status);
}

TEST(RunnerTest, CancelFreesAProducerWaitingForAHandOver) {
  auto runner = NewRunner(1, 0, false);  // no workers run: the hand-over can never complete
  std::thread canceller([&] { runner->Cancel(); });
  auto added = runner->AddTask([](int) -> Status { return {}; });
  canceller.join();
  EXPECT_EQ(added.num, -1);
  runner->Cancel();  // a second cancel changes nothing
  runner->Done();
  runner->Run();
  EXPECT_TRUE(runner->Errors().empty());
}

}  // namespace
}  // namespace tarvoskit::parallel
