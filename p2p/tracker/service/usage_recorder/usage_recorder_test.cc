#include "p2p/tracker/service/usage_recorder/usage_recorder.h"

#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/peer/peer_testutil.h"
#include "p2p/tracker/service/usage_recorder/usage_testutil.h"

namespace p2p::tracker::service::usage_recorder {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using SystemClock = std::chrono::system_clock;
namespace pb = com::tarvos::p2p::v1::tracker;

// Noon of a local calendar day, far from any month's edge in every time zone.
SystemClock::time_point localNoon(int year, int month, int day) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return SystemClock::from_time_t(mktime(&t));
}

pb::ReportUsageRequest reportOf(std::string path, int64_t downloaded, int64_t additional,
                                int status = pb::ReportUsageRequest::FINISHED,
                                int action = pb::ReportUsageRequest::DOWNLOAD) {
  pb::ReportUsageRequest r;
  r.set_path(std::move(path));
  r.set_downloaded_size(downloaded);
  r.set_additional_size(additional);
  r.set_client_address("10.0.0.9");
  r.set_peer_address("peer-1:8088");
  r.set_download_id("dl-7");
  r.set_status(static_cast<pb::ReportUsageRequest::Status>(status));
  r.set_action(static_cast<pb::ReportUsageRequest::Action>(action));
  return r;
}

struct UsageFixture : ::testing::Test {
  ServicePtr Make(Options options = {}) {
    if (!options.clock) options.clock = [this] { return now.load(); };
    return NewService(commons::Context::Background(), bearer, config, auth, store,
                      std::move(options));
  }
  std::optional<AllTraffic> Stored() {
    auto text = store->Stored(std::string(kTrafficKey));
    if (!text) return std::nullopt;
    AllTraffic record;
    nlohmann::json::parse(*text).get_to(record);
    return record;
  }

  std::shared_ptr<config::TrackerConfigImpl> config = [] {
    auto c = std::make_shared<config::TrackerConfigImpl>();
    c->TrackerServiceId = "tvmove@node-a";
    return c;
  }();
  testing::UsageBearer bearer;
  std::shared_ptr<peer::testing::FakePeerAuth> auth =
      std::make_shared<peer::testing::FakePeerAuth>();
  std::shared_ptr<testing::TrafficStore> store = std::make_shared<testing::TrafficStore>();
  std::atomic<SystemClock::time_point> now{localNoon(2022, 3, 15)};
};

TEST_F(UsageFixture, LogTrafficWritesOneEscapedLineAndRefusesWhatItCannotCount) {
  auto usage = Make();
  auto ok = [&](const pb::ReportUsageRequest& r) {
    return usage->LogTraffic(commons::Context::Background(), UsageFromRequest(r), r);
  };
  EXPECT_TRUE(ok(reportOf("libs/a/b.jar", 5, 100)));
  // A status without a name is accepted; an action without one is written as its number.
  EXPECT_TRUE(ok(reportOf("plain", 0, 0, 9, 9)));
  // A field cannot forge a line or a field.
  EXPECT_TRUE(ok(reportOf("libs/x|y\nz", 0, 1)));

  const int64_t seconds = SystemClock::to_time_t(now.load());
  EXPECT_THAT(
      bearer.traffic->Lines(),
      ElementsAre(
          std::to_string(seconds) + "|dl-7|DOWNLOAD|peer-1:8088|10.0.0.9|libs:a/b.jar|5|100",
          std::to_string(seconds) + "|dl-7|9|peer-1:8088|10.0.0.9|plain|0|0",
          std::to_string(seconds) + "|dl-7|DOWNLOAD|peer-1:8088|10.0.0.9|libs:x%7Cy%0Az|0|1"));

  auth->Refuse("peer-1:8088");
  auto refused = ok(reportOf("libs/a/b.jar", 5, 100));
  ASSERT_FALSE(refused);
  auth = std::make_shared<peer::testing::FakePeerAuth>();
  auto negative = Make();
  const auto req = reportOf("libs/a/b.jar", 5, -100);
  auto refusedSize =
      negative->LogTraffic(commons::Context::Background(), UsageFromRequest(req), req);
  ASSERT_FALSE(refusedSize);
  EXPECT_EQ(&refusedSize.error().kind(), &commons::kinds::kInvalidArgument);
  EXPECT_THAT(refusedSize.error().message(),
              HasSubstr("negative traffic size: downloaded 5, additional -100"));
  EXPECT_EQ(bearer.traffic->Lines().size(), 3u);
  EXPECT_THAT(bearer.service->Lines(), Contains(HasSubstr("Logging traffic failed")));

  // Neither refusal counted a byte: the first update of the refused node's recorder adds 0.
  auto stop = negative->StartTrafficReporterDaemon(commons::Context::Background());
  ASSERT_TRUE(store->WaitWrites(1));
  stop();
  EXPECT_EQ(Stored()->Total, 0);
}

TEST_F(UsageFixture, FirstUpdateCreatesTheYearAndReportsAreCountedOnce) {
  auto usage = Make({.updatePeriod = std::chrono::milliseconds(20)});
  auto stop = usage->StartTrafficReporterDaemon(commons::Context::Background());
  ASSERT_TRUE(store->WaitWrites(1));
  auto first = Stored();
  ASSERT_TRUE(first && first->AllYears);
  EXPECT_EQ(first->Total, 0);
  ASSERT_TRUE(first->AllYears->contains(2022));
  EXPECT_EQ(first->AllYears->at(2022).MonthsTraffic, (std::array<int64_t, 12>{}));
  EXPECT_THAT(*store->Stored(std::string(kTrafficKey)),
              HasSubstr(R"("AllYears":{"2022":{"MonthsTraffic":[0,0,0,0,0,0,0,0,0,0,0,0]}})"));

  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        const auto r = reportOf("libs/a", 0, 3);
        ASSERT_TRUE(usage->LogTraffic(commons::Context::Background(), UsageFromRequest(r), r));
      }
    });
  }
  for (auto& t : callers) t.join();
  // Within a few periods every byte is in the store, once.
  for (int i = 0; i < 1000 && Stored()->Total != 1200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  EXPECT_EQ(Stored()->Total, 1200);
  EXPECT_EQ(Stored()->AllYears->at(2022).MonthsTraffic[2], 1200);
}

TEST_F(UsageFixture, NoCallerWaitsWhileAnUpdateHangsAndAFailedBatchIsKept) {
  auto usage = Make({.updatePeriod = std::chrono::milliseconds(20),
                     .firstRetryWait = std::chrono::milliseconds(5)});
  store->SetGate(true);
  store->FailUpdates(3);
  auto stop = usage->StartTrafficReporterDaemon(commons::Context::Background());
  ASSERT_TRUE(store->WaitUpdates(1));
  // The reporter sits in its update: reports are answered all the same.
  for (int i = 0; i < 1000; ++i) {
    const auto r = reportOf("libs/a", 0, 7);
    ASSERT_TRUE(usage->LogTraffic(commons::Context::Background(), UsageFromRequest(r), r));
  }
  store->SetGate(false);
  // Three failures, then the kept batch and the rest go in.
  for (int i = 0; i < 1000 && (!Stored() || Stored()->Total != 7000); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  ASSERT_TRUE(Stored());
  EXPECT_EQ(Stored()->Total, 7000);
  int failures = 0;
  for (const auto& line : bearer.service->Lines()) {
    failures += line.find("Error updating traffic") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(failures, 3);
}

TEST(UsageRecorder, RetryWaitAndUpdateStepAreBounded) {
  // The update step saturates rather than wrapping into a negative total.
  AllTraffic record;
  record = AddBatch(record, std::numeric_limits<int64_t>::max() - 1, {2022, 1});
  record = AddBatch(record, 5, {2022, 1});
  EXPECT_EQ(record.Total, std::numeric_limits<int64_t>::max());
  // A record without a year table gets one; another year keeps its months.
  AllTraffic stored;
  stored.Total = 10;
  stored.AllYears = std::map<int, YearTraffic>{{2021, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}}};
  auto next = AddBatch(stored, 4, {2022, 12});
  EXPECT_EQ(next.Total, 14);
  EXPECT_EQ(next.AllYears->at(2021).MonthsTraffic[11], 12);
  EXPECT_EQ(next.AllYears->at(2022).MonthsTraffic[11], 4);
}

TEST_F(UsageFixture, GetTrafficReportsThisAndThePreviousMonthAndYear) {
  auto usage = Make();
  const std::string service = "tvmove@node-a";
  struct Case {
    const char* name;
    SystemClock::time_point at;
    const char* stored;  // null: nothing stored
    std::vector<ZvMonth> months;
    std::vector<ZvYear> years;
    int64_t total;
  } cases[] = {
      {"March with this year only",
       localNoon(2022, 3, 15),
       R"({"Total":60,"AllYears":{"2022":{"MonthsTraffic":[10,20,30,0,0,0,0,0,0,0,0,0]}}})",
       {{3, 2022, 30}, {2, 2022, 20}},
       {{2022, 60}, {2021, 0}},
       60},
      {"January without the previous year",
       localNoon(2023, 1, 10),
       R"({"Total":5,"AllYears":{"2023":{"MonthsTraffic":[5,0,0,0,0,0,0,0,0,0,0,0]}}})",
       {{1, 2023, 5}, {12, 2022, 0}},
       {{2023, 5}, {2022, 0}},
       5},
      {"January with the previous December",
       localNoon(2023, 1, 10),
       R"({"Total":9,"AllYears":{"2023":{"MonthsTraffic":[5,0,0,0,0,0,0,0,0,0,0,0]},"2022":{"MonthsTraffic":[1,0,0,0,0,0,0,0,0,0,0,3]}}})",
       {{1, 2023, 5}, {12, 2022, 3}},
       {{2023, 5}, {2022, 4}},
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now = c.at;
    store->Put(std::string(kTrafficKey), c.stored);
    auto report = usage->GetTraffic(commons::Context::Background());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->Months, c.months);
    EXPECT_EQ(report->Years, c.years);
    EXPECT_EQ(report->DownloadSize, c.total);
    EXPECT_EQ(report->ServiceId, service);
    EXPECT_EQ(
        report->CollectTimestamp,
        std::chrono::duration_cast<std::chrono::milliseconds>(c.at.time_since_epoch()).count());
  }
  const auto json = ToJson(*usage->GetTraffic(commons::Context::Background())).dump();
  EXPECT_THAT(
      json,
      MatchesRegex(
          R"(\{"collect_timestamp":[0-9]+,"download_size":9,"months":\[\{"month":1,"year":2023,"value":5\},\{"month":12,"year":2022,"value":3\}\],"years":\[\{"year":2023,"value":5\},\{"year":2022,"value":4\}\],"service_id":"tvmove@node-a"\})"));

  struct Failure {
    const char* name;
    const char* stored;
    bool storeDown;
    const char* message;
  } failures[] = {
      {"nothing stored", nullptr, false, "read nil traffic from config"},
      {"no year table", R"({"Total":3})", false, "read nil traffic from config"},
      {"no entry for this year", R"({"Total":3,"AllYears":{"2021":{"MonthsTraffic":[]}}})", false,
       "failed to fetch year"},
      {"store down", nullptr, true, "failed to fetch traffic: store is down"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    auto fresh = std::make_shared<testing::TrafficStore>();
    fresh->failReads = f.storeDown;
    store = fresh;
    auto other = Make();
    if (f.stored) store->Put(std::string(kTrafficKey), f.stored);
    auto report = other->GetTraffic(commons::Context::Background());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), f.message);
  }
}

}  // namespace
}  // namespace p2p::tracker::service::usage_recorder
