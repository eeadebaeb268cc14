#include "commons/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "commons/base/format.h"

namespace commons {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, FirstErrorCancelsTheOthersAndIsReturned) {
  TaskGroup group(Context::Background());
  group.Go([](const Context& ctx) -> Status {
    auto slept = ctx.SleepFor(1h);  // ends when the sibling fails
    return slept;
  });
  group.Go([](const Context&) -> Status { return Unexpected(Errorf("first failure")); });
  auto status = group.Wait();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "first failure");
  EXPECT_TRUE(group.context().Done());
}

TEST(TaskGroupTest, AllSucceed) {
  std::atomic<int> ran{0};
  TaskGroup group(Context::Background());
  for (int i = 0; i < 8; ++i) {
    group.Go([&](const Context&) -> Status {
      ++ran;
      return {};
    });
  }
  EXPECT_TRUE(group.Wait().has_value());
  EXPECT_EQ(ran, 8);
}

TEST(TaskGroupTest, ExceptionsBecomeTaskErrorsAndPanicsKeepTheirKind) {
  {
    TaskGroup group(Context::Background());
    group.Go([](const Context&) -> Status { throw std::runtime_error("boom"); });
    auto status = group.Wait();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(&status.error().kind(), &kinds::kInternal);
    EXPECT_NE(status.error().message().find("boom"), std::string::npos);
  }
  {
    TaskGroup group(Context::Background());
    group.Go([](const Context&) -> Status { throw PanicError("panicked\nstack"); });
    auto status = group.Wait();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "panicked\nstack");
    EXPECT_THROW(RethrowIfPanic(status.error()), PanicError);
  }
}

TEST(TaskGroupTest, LimitBoundsTasksRunningAtOnce) {
  std::atomic<int> running{0}, peak{0};
  TaskGroup group(Context::Background(), 2);
  for (int i = 0; i < 10; ++i) {
    group.Go([&](const Context&) -> Status {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(1ms);
      --running;
      return {};
    });
  }
  EXPECT_TRUE(group.Wait().has_value());
  EXPECT_LE(peak, 2);
}

TEST(TaskGroupTest, ParentCancelReachesTheTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(parent);
  group.Go([](const Context& ctx) -> Status { return ctx.SleepFor(1h); });
  cancel();
  auto status = group.Wait();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "context canceled");
}

}  // namespace
}  // namespace commons
