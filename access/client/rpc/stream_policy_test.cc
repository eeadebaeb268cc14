#include "access/client/rpc/stream_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/client/logging/logger_testutil.h"
#include "commons/base/context_testutil.h"

namespace access_client::utils {
namespace {

using namespace std::chrono_literals;
using permissions_cache::RecordingLogger;
using ::testing::ElementsAre;

using commons::testutil::kBg;

TEST(StreamPolicyTest, ResubscribesAfterEveryErrorButCancelled) {
  struct Case {
    commons::Error err;
    bool resubscribe;
    RecordingLogger::Entry logged;
  };
  auto status = [](commons::Code code) {
    return commons::Error(commons::kinds::ForCode(code), "status");
  };
  const std::vector<Case> cases = {
      {commons::Error(kEndOfStream, "EOF"), true,
       {"INFO", "refreshing s1 stream - target server terminated gracefully"}},
      {status(commons::Code::kCancelled), false,
       {"INFO",
        "s1 gRPC stream stopped gracefully - immediate cache invalidation will not work without "
        "restart"}},
      {status(commons::Code::kDeadlineExceeded), true,
       {"DEBUG", "Refreshing s1 gRPC stream - gracefully refreshed - resubscribe expected"}},
      {status(commons::Code::kUnavailable), true,
       {"WARN",
        "Refreshing s1 gRPC stream - target server is unavailable - if issue persists check "
        "communication with access"}},
      {status(commons::Code::kUnauthenticated), true,
       {"WARN", "Refreshing s1 gRPC stream (UNAUTHENTICATED) - resubscribe expected"}},
      {status(commons::Code::kInternal), true,
       {"ERROR", "Refreshing s1 gRPC stream - got an error (status code: 13) - resubscribe expected"}},
      {commons::Error(commons::kinds::kUnknown, "no status"), true,
       {"ERROR", "Refreshing s1 gRPC stream - got an error (status code: 2) - resubscribe expected"}},
  };
  for (const auto& c : cases) {
    RecordingLogger logger;
    EXPECT_EQ(ShouldResubscribeOnAffectedRecvError(kBg, logger, c.err, "s1"), c.resubscribe)
        << c.err.message();
    EXPECT_THAT(logger.Entries(), ElementsAre(c.logged));
  }
}

TEST(BackoffTest, GrowsToTheCapAndStopsWithTheContext) {
  std::vector<commons::Duration> slept;
  Sleeper record = [&](const commons::Context& ctx, commons::Duration d) {
    slept.push_back(d);
    return ctx.Check();
  };
  struct Case {
    commons::Duration delay;
    commons::Duration want;
    bool sleeps;
  };
  const Case cases[] = {
      {0ns, 0ns, false},
      {-5ms, 0ns, false},
      {10ms, 20ms, true},
      {2s, 3s, true},
      {3s, 3s, true},
  };
  for (const auto& c : cases) {
    slept.clear();
    auto step = Backoff(kBg, c.delay, 2, 3s, record);
    EXPECT_TRUE(step.status);
    EXPECT_EQ(step.newDelay, c.want) << c.delay.count();
    EXPECT_EQ(slept, c.sleeps ? std::vector<commons::Duration>{c.delay}
                              : std::vector<commons::Duration>{});
  }

  auto [ended, cancel] = commons::WithCancel(kBg);
  cancel();
  for (const Sleeper& sleep : {record, Sleeper()}) {
    auto step = Backoff(ended, 1h, 2, 3s, sleep);
    EXPECT_EQ(step.newDelay, commons::Duration(-1));
    ASSERT_FALSE(step.status);
    EXPECT_EQ(step.status.error().message(), "Context canceled");
  }
}

}  // namespace
}  // namespace access_client::utils
