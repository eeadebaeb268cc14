#include "p2p/client/global/config/listener/rate_limiter.h"

#include <gtest/gtest.h>

#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/common/throttle/fake_clock.h"

namespace p2p::client::config::listener {
namespace {

using common::throttle::FakeClock;
using commons::Context;
using std::chrono::milliseconds;

// How long `calls` calls of Use(1) keep the fake clock busy.
std::chrono::nanoseconds Span(common::throttle::RateLimiter& limiter, FakeClock& clock, int calls) {
  const auto start = clock.Now();
  for (int i = 0; i < calls; ++i) EXPECT_TRUE(limiter.Use(Context::Background(), 1));
  return clock.Now() - start;
}

TEST(ListeningRateLimiterTest, FollowsItsLimitThroughUpdates) {
  struct Case {
    bool upload;
    std::string_view name;
  };
  for (const Case& c :
       {Case{true, kFileUploadRateLimit}, Case{false, kDownloadServiceDownloadRateLimit}}) {
    SCOPED_TRACE(c.name);
    testutil::RecordingBearer bearer;
    auto with = [&](int64_t limit) {
      ClientConfigBuilder b;
      return c.upload ? b.UploadRateLimit(limit) : b.DownloadRateLimit(limit);
    };
    ServicePtr service = NewService(bearer, with(100).Build());
    FakeClock clock(FakeClock::kAutoAdvance);
    auto limiter = c.upload ? NewListeningUploadRateLimiter(c.name, *service, clock)
                            : NewListeningDownloadRateLimiter(c.name, *service, clock);

    // The first permit is free, the other 99 are 10 ms apart.
    EXPECT_EQ(Span(*limiter, clock, 100), milliseconds(990));
    service->Update(Context::Background(), 1, with(200).BuildDynamic());
    // A new throttle: free first permit again, then 5 ms apart.
    EXPECT_EQ(Span(*limiter, clock, 100), milliseconds(495));
    EXPECT_EQ(bearer.logger->Find(commons::log::Level::kInfo, std::string(c.name)),
              std::vector<std::string>{"Updating " + std::string(c.name) +
                                       " using config of revision 1: 100 -> 200; "});
  }
}

TEST(ListeningRateLimiterTest, AnUnchangedLimitKeepsTheThrottle) {
  testutil::RecordingBearer bearer;
  ServicePtr service = NewService(bearer, ClientConfigBuilder().UploadRateLimit(100).Build());
  FakeClock clock(FakeClock::kAutoAdvance);
  std::vector<int64_t> made;
  auto limiter = NewListeningRateLimiter(
      std::string(kNetworkInspectUploadRateLimit), *service,
      [](const ClientConfig& c) { return c.GetUploadRateLimit(); },
      [&](int64_t limit) {
        made.push_back(limit);
        return common::throttle::NewRateLimiter(limit, clock);
      });
  ASSERT_TRUE(limiter->Use(Context::Background(), 1));
  // Another key changes, this limit does not.
  service->Update(Context::Background(), 2,
                  ClientConfigBuilder().UploadRateLimit(100).MaximumFilesToKeep(7).BuildDynamic());
  EXPECT_EQ(made, std::vector<int64_t>{100});
  EXPECT_TRUE(bearer.logger->Find(commons::log::Level::kInfo, "networkInspect").empty());
  // The old throttle goes on: the next permit waits its 10 ms after the first.
  EXPECT_EQ(Span(*limiter, clock, 1), milliseconds(10));
}

TEST(ListeningRateLimiterTest, ZeroAndNegativeLimitsNeverWait) {
  for (int64_t limit : {int64_t{0}, int64_t{-5}}) {
    testutil::RecordingBearer bearer;
    ServicePtr service = NewService(bearer, ClientConfigBuilder().DownloadRateLimit(limit).Build());
    FakeClock clock(FakeClock::kBlocking);  // any sleep would hang here
    auto limiter =
        NewListeningDownloadRateLimiter(kNetworkInspectDownloadRateLimit, *service, clock);
    EXPECT_TRUE(limiter->Use(Context::Background(), 1 << 20));
    EXPECT_TRUE(clock.Sleeps().empty()) << limit;
  }
}

TEST(ListeningRateLimiterTest, ALimiterGoneBeforeItsServiceIgnoresUpdates) {
  testutil::RecordingBearer bearer;
  ServicePtr service = NewService(bearer, ClientConfigBuilder().UploadRateLimit(100).Build());
  int made = 0;
  auto limiter = NewListeningRateLimiter(
      "gone", *service, [](const ClientConfig& c) { return c.GetUploadRateLimit(); },
      [&](int64_t limit) {
        ++made;
        return common::throttle::NewRateLimiter(limit);
      });
  limiter.reset();
  service->Update(Context::Background(), 1,
                  ClientConfigBuilder().UploadRateLimit(5).BuildDynamic());
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace p2p::client::config::listener
