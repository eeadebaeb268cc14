// The single dial of the process's connection, with a fake dial: one dial for many callers, each
// bounded by its own context, nothing kept on failure, Reset during a dial. Also built with
// ThreadSanitizer.
#include "access/client/connection/dial_slot.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base/context_testutil.h"

namespace access_client::connection {
namespace {

using namespace std::chrono_literals;

using commons::testutil::kBg;

// A dial that waits until it is let go (or its context ends) and then answers what it is told.
struct FakeDial {
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  std::atomic<bool> fail{false};

  DialSlot<int>::DialFunc Func(std::shared_ptr<FakeDial> self) {
    return [self](const commons::Context& ctx) -> commons::Result<int> {
      int n = ++self->calls;
      while (!self->release.load()) {
        if (auto ended = ctx.Err()) return commons::Unexpected(*ended);
        std::this_thread::sleep_for(1ms);
      }
      if (self->fail.load()) {
        return commons::Unexpected(commons::Error(commons::kinds::kUnavailable, "refused"));
      }
      return n;
    };
  }
};

TEST(DialSlotTest, CallersShareOneDialEachBoundedByItsOwnContext) {
  DialSlot<int> slot;
  auto dial = std::make_shared<FakeDial>();
  auto [shortCtx, cancel] = commons::WithTimeout(kBg, 30ms);
  auto impatient = slot.GetOrDial(shortCtx, kBg, dial->Func(dial));
  cancel();
  ASSERT_FALSE(impatient);
  EXPECT_EQ(impatient.error().message(), "context deadline exceeded");

  std::vector<std::future<commons::Result<int>>> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.push_back(
        std::async(std::launch::async, [&] { return slot.GetOrDial(kBg, kBg, dial->Func(dial)); }));
  }
  std::this_thread::sleep_for(20ms);
  dial->release = true;
  for (auto& w : waiters) {
    auto got = w.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, 1);
  }
  EXPECT_EQ(dial->calls.load(), 1);
  EXPECT_EQ(slot.Get(), 1);
}

TEST(DialSlotTest, AFailedDialKeepsNothing) {
  DialSlot<int> slot;
  auto dial = std::make_shared<FakeDial>();
  dial->release = true;
  dial->fail = true;
  auto failed = slot.GetOrDial(kBg, kBg, dial->Func(dial));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "refused");
  EXPECT_EQ(slot.Get(), std::nullopt);
  dial->fail = false;
  EXPECT_EQ(slot.GetOrDial(kBg, kBg, dial->Func(dial)), 2);
}

TEST(DialSlotTest, ResetAbandonsAPendingDialAndTheNextCallerDialsAnew) {
  DialSlot<int> slot;
  auto stuck = std::make_shared<FakeDial>();
  auto waiting =
      std::async(std::launch::async, [&] { return slot.GetOrDial(kBg, kBg, stuck->Func(stuck)); });
  while (stuck->calls.load() == 0) std::this_thread::sleep_for(1ms);
  slot.Reset(commons::Error(commons::kinds::kCancelled, "closed"));
  auto closed = waiting.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "closed");

  auto next = std::make_shared<FakeDial>();
  next->release = true;
  EXPECT_EQ(slot.GetOrDial(kBg, kBg, next->Func(next)), 1);
  // The abandoned dial saw its context end; its late result is not published.
  stuck->release = true;
  EXPECT_EQ(slot.Get(), 1);
}

TEST(DialSlotTest, TheLifecycleEndsTheDial) {
  DialSlot<int> slot;
  auto dial = std::make_shared<FakeDial>();
  auto [lifecycle, end] = commons::WithCancel(kBg);
  auto waiting = std::async(std::launch::async,
                            [&] { return slot.GetOrDial(kBg, lifecycle, dial->Func(dial)); });
  while (dial->calls.load() == 0) std::this_thread::sleep_for(1ms);
  end();
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "context canceled");
  EXPECT_EQ(slot.Get(), std::nullopt);
}

}  // namespace
}  // namespace access_client::connection
