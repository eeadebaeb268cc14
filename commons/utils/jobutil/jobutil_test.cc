#include "commons/utils/jobutil/jobutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "commons/base/channel.h"
#include "commons/base/format.h"

namespace commons::jobutil {
namespace {

using namespace std::chrono_literals;

// Keeps every trace line, formatted.
class CapturingTraceLogger : public log::TraceLogger {
 public:
  bool IsTraceEnabled() const override { return true; }
  void Log(log::Level, const Context&, const LocatedFormat& format,
           std::span<const FormatArg> args) override {
    std::string line;
    AppendFormatted(line, format.text, args);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// An operation that fails with the given errors in turn, then returns 42.
struct Script {
  explicit Script(std::vector<Error> failures) : failures(std::move(failures)) {}
  std::vector<Error> failures;
  std::atomic<int> calls{0};
  Result<int> operator()(const Context&) {
    int n = calls++;
    if (n < static_cast<int>(failures.size())) return Unexpected(failures[n]);
    return 42;
  }
};

Result<int> RetryScript(const Context& ctx, std::shared_ptr<Script> script,
                  std::shared_ptr<CapturingTraceLogger> logger, Duration pause = 10ms) {
  return RetryWithContext(ctx, logger, "job", pause,
                          [script](const Context& c) { return (*script)(c); });
}

const Error kRefused(kinds::kUnavailable, "connection refused");
const Error kBadValue(kinds::kInvalidArgument, "bad value");

TEST(RetryWithContextTest, SucceedsAtOnce) {
  auto script = std::make_shared<Script>(std::vector<Error>{});
  auto logger = std::make_shared<CapturingTraceLogger>();
  EXPECT_EQ(RetryScript(Context::Background(), script, logger).value(), 42);
  EXPECT_EQ(script->calls, 1);
  EXPECT_EQ(logger->lines(), (std::vector<std::string>{
                                 "[job] running retry attempt #1",
                                 "[job] finished successfully at retry attempt #1",
                             }));
}

TEST(RetryWithContextTest, RetriesUntilSuccessWithAPauseBetween) {
  auto script = std::make_shared<Script>(std::vector<Error>{kRefused, kRefused});
  auto logger = std::make_shared<CapturingTraceLogger>();
  EXPECT_EQ(RetryScript(Context::Background(), script, logger).value(), 42);
  EXPECT_EQ(script->calls, 3);
  auto lines = logger->lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(
      lines[1],
      "[job] operation attempt #1 failed. retrying in 10ms. current error: connection refused");
  EXPECT_EQ(lines[5], "[job] finished successfully at retry attempt #3");
}

TEST(RetryWithContextTest, NonRetryableErrorsStopAtOnceWithTheirCause) {
  struct Case {
    const char* name;
    std::vector<Error> failures;
    std::string want;
  } cases[] = {
      {"first attempt", {NonRetryableError(kBadValue)}, "bad value"},
      {"wrapped", {Errorf("assembling: %w", NonRetryableError(kBadValue))}, "bad value"},
      {"after a retryable failure",
       {kRefused, NonRetryableError(kBadValue)},
       "bad value. last error: connection refused"},
  };
  for (auto& c : cases) {
    auto script = std::make_shared<Script>(c.failures);
    auto logger = std::make_shared<CapturingTraceLogger>();
    auto r = RetryScript(Context::Background(), script, logger);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(script->calls, static_cast<int>(c.failures.size())) << c.name;
    EXPECT_FALSE(r.error().Is(kNonRetryable)) << c.name;
  }
  // The cause comes back unchanged: same kind, and for the combined outcome the latest
  // retryable failure is the one kept as cause.
  auto script = std::make_shared<Script>(std::vector<Error>{NonRetryableError(kBadValue)});
  auto r = RetryScript(Context::Background(), script, std::make_shared<CapturingTraceLogger>());
  EXPECT_EQ(&r.error().kind(), &kinds::kInvalidArgument);
  script = std::make_shared<Script>(std::vector<Error>{kRefused, NonRetryableError(kBadValue)});
  r = RetryScript(Context::Background(), script, std::make_shared<CapturingTraceLogger>());
  EXPECT_TRUE(r.error().Is(kinds::kUnavailable));
}

TEST(RetryWithContextTest, FatalTraceLineNamesTheError) {
  auto script = std::make_shared<Script>(std::vector<Error>{NonRetryableError(kBadValue)});
  auto logger = std::make_shared<CapturingTraceLogger>();
  (void)RetryScript(Context::Background(), script, logger);
  EXPECT_EQ(logger->lines().back(),
            "[job] operation attempt #1 failed with fatal error. current error: bad value");
}

TEST(RetryWithContextTest, DeadlineDuringAPauseEndsAtOnceWithTheLatestFailure) {
  auto script = std::make_shared<Script>(std::vector<Error>(100, kRefused));
  // The deadline leaves the first attempt ample time to fail, even under a sanitizer.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
  auto r = RetryScript(ctx, script, std::make_shared<CapturingTraceLogger>(), 1h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context deadline exceeded. last error: connection refused");
  ASSERT_TRUE(r.error().cause().has_value());
  EXPECT_EQ(r.error().cause()->message(), "connection refused");
  EXPECT_EQ(script->calls, 1);
}

TEST(RetryWithContextTest, AnEndedContextNeverRunsTheOperation) {
  auto script = std::make_shared<Script>(std::vector<Error>{});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = RetryScript(ctx, script, std::make_shared<CapturingTraceLogger>());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
  (void)Context::Background().SleepFor(20ms);  // give a stray attempt the chance to show
  EXPECT_EQ(script->calls, 0);
}

TEST(RetryWithContextTest, WorksForOperationsWithoutAValue) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  Status s = RetryWithContext(Context::Background(), log::NilLogger(), "void", 10ms,
                              [calls](const Context&) -> Status {
                                if ((*calls)++ == 0) return Unexpected(kRefused);
                                return {};
                              });
  EXPECT_TRUE(s.has_value());
  EXPECT_EQ(*calls, 2);
}

TEST(DoWithContextTest, ReturnsTheValueTheErrorOrTheContextsEnd) {
  auto bg = Context::Background();
  EXPECT_EQ(DoWithContext(bg, [](const Context&) -> Result<std::string> { return "v"; }).value(),
            "v");
  auto failed =
      DoWithContext(bg, [](const Context&) -> Result<int> { return Unexpected(kBadValue); });
  EXPECT_EQ(failed.error().message(), "bad value");

  // The operation outlives the wait; what it sends later is dropped.
  auto release = std::make_shared<Channel<int>>(1);
  auto [ctx, cancel] = WithTimeout(bg, 10ms);
  auto slow = DoWithContext(ctx, [release](const Context&) -> Result<int> {
    (void)release->Recv(Context::Background());
    return 1;
  });
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message(), "context deadline exceeded");
  ASSERT_TRUE(release->Send(bg, 0));
}

TEST(DoWithContextTest, AnExceptionBecomesTheError) {
  auto r = DoWithContext(Context::Background(),
                         [](const Context&) -> Result<int> { throw std::runtime_error("bad"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("bad"), std::string::npos);
}

TEST(SleepWithContextTest, SleepsTheTotalOrEndsWithTheContext) {
  auto bg = Context::Background();
  EXPECT_TRUE(SleepWithContext(bg, 30ms, 10ms).has_value());

  auto [ctx, cancel] = WithCancel(bg);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto s = SleepWithContext(ctx, 1h, 10ms);
  canceller.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "context canceled");

  // No time left: returns without looking at the context.
  EXPECT_TRUE(SleepWithContext(ctx, 0ms, 10ms).has_value());
  EXPECT_TRUE(SleepWithContext(ctx, -5ms, 10ms).has_value());
}

#ifndef COMMONS_TSAN_BUILD
TEST(SleepWithContextDeathTest, ShortIntervalStopsTheProcess) {
  EXPECT_EXIT((void)SleepWithContext(Context::Background(), 1s, 5ms), ::testing::ExitedWithCode(1),
              "");
}
#endif

}  // namespace
}  // namespace commons::jobutil
