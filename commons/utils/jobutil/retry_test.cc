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
    return [this](const commons::Context&, commons::Duration d) -> commons::Status {
      pauses.push_back(d);
      return {};
    };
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

// A shutdown must not wait through the pauses: the end of the context cuts the pause under way
// short and no further attempt is made.
TEST(RetryTest, TheContextEndsThePauses) {
  auto [ctx, cancel] =
      commons::WithTimeout(commons::Context::Background(), std::chrono::milliseconds(100));
  int calls = 0;
  commons::Status s = Retry(ctx, 2, seconds(3), seconds(3), [&]() -> commons::Status {
    return commons::Unexpected(Failure(++calls));
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), commons::DeadlineExceededError().message());
  EXPECT_EQ(calls, 1);

  auto [done, stop] = commons::WithCancel(commons::Context::Background());
  stop();
  Attempts never;
  auto r = RetryWithResult(
      done, 3, seconds(1), seconds(1),
      [&]() -> commons::Result<int> {
        ++never.calls;
        return 1;
      },
      never.Fake());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), commons::CanceledError().message());
  EXPECT_EQ(never.calls, 0);
  cancel();
}

}  // namespace
}  // namespace commons::jobutil
