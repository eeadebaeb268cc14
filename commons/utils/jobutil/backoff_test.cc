#include "commons/utils/jobutil/backoff.h"

#include <vector>

#include <gtest/gtest.h>

#include "commons/base/context_testutil.h"

namespace commons::jobutil {
namespace {

using namespace std::chrono_literals;
using commons::testutil::kBg;

TEST(BackoffTest, GrowsToTheCapAndStopsWithTheContext) {
  std::vector<commons::Duration> slept;
  BackoffSleeper record = [&](const commons::Context& ctx, commons::Duration d) {
    slept.push_back(d);
    return ctx.Check();
  };
  struct Case {
    commons::Duration delay;
    commons::Duration want;
    bool sleeps;
  };
  const Case cases[] = {
      {0ns, 0ns, false}, {-5ms, 0ns, false}, {10ms, 20ms, true}, {2s, 3s, true}, {3s, 3s, true},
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
  for (const BackoffSleeper& sleep : {record, BackoffSleeper()}) {
    auto step = Backoff(ended, 1h, 2, 3s, sleep);
    EXPECT_EQ(step.newDelay, commons::Duration(-1));
    ASSERT_FALSE(step.status);
    EXPECT_EQ(step.status.error().message(), "Context canceled");
  }
}

}  // namespace
}  // namespace commons::jobutil
