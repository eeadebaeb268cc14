#include "commons/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace commons {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsTheContextAndItsChildrenButNotItsParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(WithValue(parent, "k", std::string("v")));
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_EQ(&grandchild.Err()->kind(), &kinds::kCancelled);

  auto [sibling, cancel_sibling] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  cancel_sibling();  // idempotent
  cancel_grandchild();
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context::Background().Err().has_value());
}

TEST(ContextTest, WithoutCancelKeepsValuesButNotTheEnd) {
  auto [parent, cancel] = WithTimeout(WithValue(Context::Background(), "k", std::string("v")), 1h);
  Context detached = WithoutCancel(parent);
  cancel();
  ASSERT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_EQ(detached.StringValue("k"), "v");
  auto [child, cancelChild] = WithCancel(detached);
  EXPECT_FALSE(child.Done());
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(detached.Done());
}

TEST(ContextTest, ChildOfAnEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  auto [timed, cancel_timed] = WithTimeout(parent, 1h);
  EXPECT_EQ(timed.Err()->message(), "context canceled");
}

TEST(ContextTest, DeadlineIsTheEarlierOfOwnAndParents) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1h);
  auto [later, c1] = WithTimeout(parent, 2h);
  auto [sooner, c2] = WithTimeout(parent, 1min);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
  EXPECT_FALSE(Context::Background().Deadline().has_value());
}

TEST(ContextTest, DeadlineEndsWithItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto status = ctx.SleepFor(1h);  // woken by the deadline, not the hour
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "context deadline exceeded");
  EXPECT_EQ(&status.error().kind(), &kinds::kDeadlineExceeded);

  auto [past, cancel_past] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err()->message(), "context deadline exceeded");
}

// The timer sleeps towards the earliest deadline; cancelling that context removes the entry it
// sleeps on, and the next deadline wakes it. Under AddressSanitizer a timer that still reads the
// removed entry fails here.
TEST(ContextTest, CancellingTheEarliestDeadlineWhileTheTimerWaitsForIt) {
  for (int i = 0; i < 10; ++i) {
    auto [early, cancel_early] = WithTimeout(Context::Background(), 1h);
    std::this_thread::sleep_for(2ms);  // lets the timer start waiting for it
    cancel_early();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
    auto status = ctx.SleepFor(1h);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(&status.error().kind(), &kinds::kDeadlineExceeded);
  }
}

TEST(ContextTest, ValuesAreFoundUpTheChain) {
  Context ctx = WithValue(Context::Background(), std::string(kTraceIdKey), std::string("abc"));
  auto [child, cancel] = WithCancel(ctx);
  Context shadow = WithValue(child, "other", 7);
  EXPECT_EQ(shadow.StringValue(kTraceIdKey), "abc");
  EXPECT_EQ(std::any_cast<int>(*shadow.Value("other")), 7);
  EXPECT_EQ(shadow.StringValue("other"), "");  // not text
  EXPECT_EQ(shadow.Value("missing"), nullptr);
  cancel();
  EXPECT_TRUE(shadow.Done());  // a value node follows its parent's end
}

TEST(ContextTest, OnDoneRunsOnceAndNotAfterUnregistering) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0}, dropped{0};
  auto kept = ctx.OnDone([&] { ++calls; });
  {
    auto gone = ctx.OnDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  auto late = ctx.OnDone([&] { ++calls; });  // ended already: runs at once
  EXPECT_EQ(calls, 2);
}

TEST(ContextTest, CancelFromAnotherThreadWakesASleeper) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto status = ctx.SleepFor(1h);
  canceller.join();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "context canceled");
}

TEST(ContextTest, ManyShortLivedChildrenUnderConcurrentCancel) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([root = root] {
      for (int i = 0; i < 500; ++i) {
        auto [child, cancel] = WithTimeout(root, std::chrono::microseconds(i % 50));
        auto reg = child.OnDone([] {});
        if (i % 3 == 0) cancel();
      }
    });
  }
  std::this_thread::sleep_for(1ms);
  cancel_root();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(root.Done());
}

}  // namespace
}  // namespace commons
