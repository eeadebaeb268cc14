#include "commons/utils/jobutil/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "commons/base/format.h"

namespace commons::jobutil {
namespace {

using std::chrono::seconds;

struct Attempts {
  std::vector<commons::Duration> pauses;
  int calls = 0;
  Sleeper Fake() {
    return [this](commons::Duration d) { pauses.push_back(d); };
  }
};

commons::Error Failure(int n) {
  return commons::Error(commons::kinds::kUnavailable, commons::Sprintf("failure %d", n));
}

TEST(RetryTest, PausesDoubleUpToTheCapAndNoneAfterTheLastAttempt) {
  struct Case {
    int retries;
    commons::Duration delay;
    commons::Duration cap;
    std::vector<commons::Duration> pauses;
  };
  const Case cases[] = {
      {3, seconds(1), seconds(3), {seconds(1), seconds(2)}},
      {5, seconds(1), seconds(3), {seconds(1), seconds(2), seconds(3), seconds(3)}},
      {3, seconds(0), seconds(3), {}},
      {1, seconds(1), seconds(3), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retries);
    Attempts run;
    commons::Status s = Retry(
        commons::Context::Background(), c.retries, c.delay, c.cap,
        [&]() -> commons::Status { return commons::Unexpected(Failure(++run.calls)); }, run.Fake());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), commons::Sprintf("failure %d", c.retries));
    EXPECT_EQ(run.calls, c.retries);
    EXPECT_EQ(run.pauses, c.pauses);
  }
}

TEST(RetryTest, AbortStopsOnlyWhenItIsTheErrorItself) {
  Attempts direct;
  commons::Status s = Retry(
      commons::Context::Background(), 3, seconds(1), seconds(3),
      [&]() -> commons::Status {
        ++direct.calls;
        return commons::Unexpected(NewAbortRetriesError("stop now"));
      },
      direct.Fake());
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsAbortRetriesError(s.error()));
  EXPECT_EQ(s.error().message(), "stop now");
  EXPECT_EQ(direct.calls, 1);
  EXPECT_TRUE(direct.pauses.empty());

  Attempts wrapped;
  s = Retry(
      commons::Context::Background(), 3, seconds(1), seconds(3),
      [&]() -> commons::Status {
        ++wrapped.calls;
        return commons::Unexpected(commons::Errorf("registering: %w", NewAbortRetriesError("x")));
      },
      wrapped.Fake());
  ASSERT_FALSE(s);
  EXPECT_FALSE(IsAbortRetriesError(s.error()));
  EXPECT_EQ(wrapped.calls, 3);
}

TEST(RetryTest, ResultsAndZeroRetries) {
  Attempts run;
  auto r = RetryWithResult(
      commons::Context::Background(), 3, seconds(1), seconds(3),
      [&]() -> commons::Result<int> {
        if (++run.calls < 2) return commons::Unexpected(Failure(run.calls));
        return 42;
      },
      run.Fake());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(run.calls, 2);
  EXPECT_EQ(run.pauses, std::vector<commons::Duration>{seconds(1)});

  Attempts none;
  auto z = RetryWithResult(
      commons::Context::Background(), 0, seconds(1), seconds(3),
      [&]() -> commons::Result<int> {
        ++none.calls;
        return 7;
      },
      none.Fake());
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, 0);
  EXPECT_EQ(none.calls, 0);
  EXPECT_TRUE(Retry(commons::Context::Background(), -1, seconds(1), seconds(1),
                    [&]() -> commons::Status { return commons::Unexpected(Failure(0)); }));
  EXPECT_EQ(MinDuration(seconds(2), seconds(1)), seconds(1));
}

}  // namespace
}  // namespace commons::jobutil
