// The shared-settings service against platform-sim as a real process.
#include "access/client/system/config_service.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/client/models/access_errors.h"
#include "access/client/models/service_version.h"
#include "access/client/testing/platform_sim_testutil.h"
#include "commons/base/context_testutil.h"
#include "standins/testing/depotry_sim.h"

namespace access_client::system {
namespace {

using namespace std::chrono_literals;
using ::standins::testing::JournalHeader;

using commons::testutil::kBg;
constexpr const char* kRoute = "GET /access/api/v1/config/shared";

class ConfigServiceTest : public testing::PlatformSimTest {
 protected:
  void SetUp() override {
    PlatformSimTest::SetUp();
    ResetConfigService();
  }
  void TearDown() override {
    ResetConfigService();
    PlatformSimTest::TearDown();
  }

  std::shared_ptr<ConfigService> Service(
      commons::Duration cacheTime, const traceid_appender::TraceIdSupplier* supplier = nullptr) {
    return NewConfigService(join::NewCredentialsService("http://127.0.0.1:1", AccessUrl(), ""),
                            supplier, cacheTime, [this] { return now_; });
  }

  static uint64_t Fetches() {
    auto count = sim_->Count("rest", kRoute);
    EXPECT_TRUE(count) << count.error().message();
    return count ? *count : 0;
  }

  tarvoskit::lru::TimePoint now_{1'700'000'000s};
};

TEST_F(ConfigServiceTest, OneFetchServesUntilTheCacheTimeEnds) {
  struct Case {
    commons::Duration cacheTime;
    commons::Duration lifetime;
  };
  for (const Case& c : {Case{300s, 300s}, Case{0s, 1h}}) {
    ResetConfigService();
    ASSERT_TRUE(sim_->Reset());
    auto service = Service(c.cacheTime);
    for (int i = 0; i < 2; ++i) {
      auto threshold = service->GetSharedConfig(kBg);
      ASSERT_TRUE(threshold) << threshold.error().message();
      EXPECT_EQ(*threshold, 120);
    }
    EXPECT_EQ(Fetches(), 1u);
    now_ += c.lifetime;
    ASSERT_TRUE(service->GetSharedConfig(kBg));
    EXPECT_EQ(Fetches(), 1u);
    now_ += 1ms;
    ASSERT_TRUE(service->GetSharedConfig(kBg));
    EXPECT_EQ(Fetches(), 2u);
  }
}

TEST_F(ConfigServiceTest, TheFirstCallMakesTheOneInstanceAndItsRequestCarriesAgentAndTrace) {
  auto service = Service(300s, &traceid_appender::DefaultTraceIdSupplier());
  EXPECT_EQ(Service(1h), service);
  const commons::Context traced =
      commons::WithValue(kBg, std::string(traceid_appender::kUberTraceId), std::string("t-9"));
  ASSERT_TRUE(service->GetSharedConfig(traced));
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 1u);
  EXPECT_EQ(JournalHeader((*journal)[0], "User-Agent"), models::AgentText());
  EXPECT_EQ(JournalHeader((*journal)[0], "Uber-Trace-Id"), "t-9");
}

TEST_F(ConfigServiceTest, AFailedFetchIsTriedAgainOnTheNextCall) {
  ASSERT_TRUE(sim_->AddFault({{"method", "GET"},
                              {"path", "/access/api/v1/config/shared"},
                              {"status", 503},
                              {"body", R"({"errors":[{"code":"DOWN","message":"busy"}]})"}}));
  auto service = Service(300s);
  auto failed = service->GetSharedConfig(kBg);
  ASSERT_FALSE(failed);
  const models::AccessErrors* errors = models::FindAccessErrors(failed.error());
  ASSERT_NE(errors, nullptr) << failed.error().message();
  EXPECT_EQ(errors->StatusCode, 503);
  auto threshold = service->GetSharedConfig(kBg);
  ASSERT_TRUE(threshold) << threshold.error().message();
  EXPECT_EQ(*threshold, 120);
  EXPECT_EQ(Fetches(), 2u);
}

TEST_F(ConfigServiceTest, AReplyWithoutTheThresholdGivesZero) {
  ASSERT_TRUE(sim_->Configure({{"token_minimum_revocable_expiry", nullptr}}));
  auto threshold = Service(300s)->GetSharedConfig(kBg);
  ASSERT_TRUE(threshold) << threshold.error().message();
  EXPECT_EQ(*threshold, 0);
}

}  // namespace
}  // namespace access_client::system
