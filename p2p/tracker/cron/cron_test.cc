#include "p2p/tracker/cron/cron.h"

#include <time.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace p2p::tracker::cron {
namespace {

using SystemClock = std::chrono::system_clock;

TimePoint local(int year, int month, int day, int hour, int minute) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return SystemClock::from_time_t(mktime(&t));
}

TEST(CronExpression, NextFiringTimes) {
  struct Case {
    const char* expression;
    TimePoint after;
    std::vector<TimePoint> want;  // the next firings, in order
  } cases[] = {
      {"* * * * *",
       local(2024, 5, 6, 10, 0) + std::chrono::seconds(30),
       {local(2024, 5, 6, 10, 1), local(2024, 5, 6, 10, 2)}},
      // Exactly on a firing time: the next one, not the same.
      {"5 3 ? * *", local(2024, 5, 6, 3, 5), {local(2024, 5, 7, 3, 5), local(2024, 5, 8, 3, 5)}},
      {"5 3 ? * *", local(2024, 12, 31, 4, 0), {local(2025, 1, 1, 3, 5)}},
      // 2024-05-06 is a Monday: Mondays and Fridays, every quarter hour from 00:00 to 03:45.
      {"*/15 0-3 * * 1,5",
       local(2024, 5, 6, 3, 40),
       {local(2024, 5, 6, 3, 45), local(2024, 5, 10, 0, 0), local(2024, 5, 10, 0, 15)}},
      // Both day fields restricted: either matches (the 1st, or a Sunday).
      {"0 12 1 * 0",
       local(2024, 5, 1, 13, 0),
       {local(2024, 5, 5, 12, 0), local(2024, 5, 12, 12, 0)}},
      // 7 is Sunday too; "a/n" runs to the field's end.
      {"50/5 23 * * 7",
       local(2024, 5, 5, 23, 52),
       {local(2024, 5, 5, 23, 55), local(2024, 5, 12, 23, 50)}},
      {"0 0 29 2 *", local(2023, 3, 1, 0, 0), {local(2024, 2, 29, 0, 0), local(2028, 2, 29, 0, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    auto schedule = Parse(c.expression);
    ASSERT_TRUE(schedule) << schedule.error().message();
    TimePoint t = c.after;
    for (TimePoint want : c.want) {
      auto next = schedule->Next(t);
      ASSERT_TRUE(next);
      EXPECT_EQ(SystemClock::to_time_t(*next), SystemClock::to_time_t(want));
      t = *next;
    }
  }
  // A date that never comes.
  EXPECT_FALSE(Parse("0 0 31 2 *")->Next(local(2024, 1, 1, 0, 0)));
}

TEST(CronExpression, RefusesMalformedExpressions) {
  for (const char* expression :
       {"* * * *", "* * * * * *", "", "60 * * * *", "* 24 * * *", "* * 0 * *", "* * 32 * *",
        "* * * 13 *", "* * * * 8", "5-1 * * * *", "*/0 * * * *", "a * * * *", "1,,2 * * * *",
        "-1 * * * *", "1- * * * *"}) {
    SCOPED_TRACE(expression);
    EXPECT_FALSE(Parse(expression));
  }
}

// A clock the test moves.
struct ManualClock {
  TimePoint Now() {
    std::lock_guard lock(mu);
    return now;
  }
  void Set(TimePoint t) {
    std::lock_guard lock(mu);
    now = t;
  }
  std::mutex mu;
  TimePoint now;
};

TEST(CronScheduler, RunsDueEntriesOnItsTaskAndForgetsRemovedOnes) {
  ManualClock clock;
  clock.Set(local(2024, 5, 6, 10, 0) + std::chrono::seconds(1));
  auto scheduler = NewScheduler(
      {.clock = [&] { return clock.Now(); }, .maxSleep = std::chrono::milliseconds(5)});
  std::atomic<int> everyMinute{0};
  std::atomic<int> daily{0};
  ASSERT_TRUE(scheduler->AddFunc("* * * * *", [&] { ++everyMinute; }));
  auto dailyId = scheduler->AddFunc("5 3 ? * *", [&] { ++daily; });
  ASSERT_TRUE(dailyId);
  EXPECT_NE(*dailyId, 0);
  // An expression that is refused adds nothing.
  EXPECT_FALSE(scheduler->AddFunc("* * * *", [] { FAIL(); }));
  scheduler->Start();

  auto waitFor = [](const std::atomic<int>& n, int want) {
    for (int i = 0; i < 3000 && n.load() < want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return n.load();
  };
  clock.Set(local(2024, 5, 6, 10, 1));
  scheduler->Wake();
  EXPECT_EQ(waitFor(everyMinute, 1), 1);
  EXPECT_EQ(daily.load(), 0);
  clock.Set(local(2024, 5, 7, 3, 5));
  scheduler->Wake();
  EXPECT_EQ(waitFor(daily, 1), 1);
  // A removed entry never runs again.
  scheduler->Remove(*dailyId);
  clock.Set(local(2024, 5, 8, 3, 5));
  scheduler->Wake();
  EXPECT_GE(waitFor(everyMinute, 3), 3);
  EXPECT_EQ(daily.load(), 1);
  scheduler->Stop();
  scheduler->Stop();
}

}  // namespace
}  // namespace p2p::tracker::cron
