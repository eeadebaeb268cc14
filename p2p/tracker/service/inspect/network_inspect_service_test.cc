#include "p2p/tracker/service/inspect/network_inspect_service.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base/format.h"
#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/tracker/service/inspect/statistics.h"
#include "p2p/tracker/service/join_testutil.h"

namespace p2p::tracker::service::inspect {
namespace {

using namespace std::chrono_literals;
using p2p::common::model::stats::FileInfo;
using p2p::common::model::stats::PieceInfo;
using TimePoint = std::chrono::system_clock::time_point;

// Depotry's download tokens: records what was asked, answers a scripted token or error.
class InspectFileTokens final : public p2p::common::authentication::PeerAuthService {
 public:
  commons::Status AssertDownloadPathMatchToken(const commons::Context&, std::string_view) override {
    return {};
  }
  commons::Status AssertPeerSystemToken(const commons::Context&, std::string_view) override {
    return {};
  }
  commons::Result<p2p::common::authentication::PathToken> GenerateTokenForBlob(
      const commons::Context&, std::string_view, std::string_view, std::string_view) override {
    return commons::Unexpected(commons::Errorf("unused"));
  }
  commons::Result<p2p::common::authentication::PathToken> GenerateTokenForFilePath(
      const commons::Context&, std::string_view path, std::string_view authorization) override {
    asked.emplace_back(std::string(path), std::string(authorization));
    if (fail) return commons::Unexpected(*fail);
    return p2p::common::authentication::PathToken{"download-token", std::string(path)};
  }
  std::vector<std::pair<std::string, std::string>> asked;
  std::optional<commons::Error> fail;
};

// The watcher's wait: records what it was asked and ends only when fired or cancelled.
class InspectManualTimer {
 public:
  bool Sleep(const commons::Context& ctx, commons::Duration d) {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    while (!fired_.load()) {
      if (!ctx.SleepFor(1ms)) {
        cancelled_.fetch_add(1);
        return false;
      }
    }
    return true;
  }
  void Fire() { fired_.store(true); }
  std::vector<commons::Duration> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  int Cancelled() const { return cancelled_.load(); }

 private:
  std::mutex mu_;
  std::vector<commons::Duration> waits_;
  std::atomic<bool> fired_{false};
  std::atomic<int> cancelled_{0};
};

template <class Pred>
bool InspectEventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

Recorder InspectSummary(commons::Duration file, std::vector<commons::Duration> pieces = {},
                        std::string err = "") {
  Recorder r;
  r.PeerUrl = "serving";
  for (auto p : pieces) r.PieceInfos.push_back(PieceInfo{.Duration = p});
  r.FileInfo = FileInfo{.Duration = file};
  if (!err.empty()) r.Err = commons::Errorf("%s", err);
  return r;
}

class NetworkInspectServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens = std::make_shared<join_fakes::RecordingTokens>();
    access = std::make_shared<join_fakes::JoinTestAccess>(tokens, nullptr);
    fileTokens = std::make_shared<InspectFileTokens>();
    service = NewNetworkInspectService(
        commons::Context::Background(), bearer, nullptr, access, fileTokens,
        {.now = [this] { return now; },
         .sleep = [this](const commons::Context& c,
                         commons::Duration d) { return timer.Sleep(c, d); }});
    for (int i = 1; i <= 6; ++i) peers.push_back(PeerSnapshot{.Url = commons::Sprintf("p%d", i)});
  }
  void TearDown() override { service.reset(); }

  NetworkInspectDescriptor Order(int64_t serving = 2, int64_t downloading = 3) {
    return {.Name = "t1",
            .FileSizeInMB = 10,
            .ServingPeersCount = serving,
            .DownloadingPeersCount = downloading,
            .PeerShouldPersistTestFile = true};
  }
  int LinesWith(std::string_view part) {
    int n = 0;
    for (const auto& l : sink->Lines()) n += l.find(part) != std::string::npos;
    return n;
  }

  std::shared_ptr<p2p::common::authentication::LineSink> sink =
      std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer{sink};
  std::shared_ptr<join_fakes::RecordingTokens> tokens;
  std::shared_ptr<join_fakes::JoinTestAccess> access;
  std::shared_ptr<InspectFileTokens> fileTokens;
  InspectManualTimer timer;
  TimePoint now = TimePoint(std::chrono::seconds(1'700'000'000));
  std::vector<PeerSnapshot> peers;
  commons::Context ctx = commons::Context::Background();
  NetworkInspectServicePtr service;
};

TEST_F(NetworkInspectServiceTest, ConductRefusesOrdersItCannotRun) {
  peers.resize(4);
  struct Case {
    int64_t serving, downloading;
    std::string error;
  } cases[] = {
      {2, 3, "there are not enough peers available for 3 downloading peers and 2 serving peers"},
      {5, 0, "a network test needs at least one downloading peer"},
      {-1, 2, "must not be negative"},
      {1, -1, "must not be negative"},
      {INT64_MAX, INT64_MAX, "there are not enough peers available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto s = service->Conduct(ctx, Order(c.serving, c.downloading), peers);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
  }
  EXPECT_TRUE(tokens->requests.empty());
  EXPECT_FALSE(service->AssignTest(ctx, "p1"));
}

TEST_F(NetworkInspectServiceTest, ConductOrdersGeneratedFileTestWithAccessToken) {
  ASSERT_TRUE(service->Conduct(ctx, Order(), peers));
  ASSERT_EQ(tokens->requests.size(), 1u);
  const auto& r = tokens->requests[0];
  EXPECT_EQ(r.GrantType, "client_credentials");
  EXPECT_EQ(r.UserName, "");
  ASSERT_TRUE(r.Scope && r.Audience);
  EXPECT_EQ(r.Scope->values, std::vector<std::string>{""});
  EXPECT_EQ(r.Audience->values, std::vector<std::string>{"tvmove@*"});
  EXPECT_EQ(r.Payload, "t1");
  EXPECT_EQ(r.ExpiresIn, 3600);
  EXPECT_FALSE(r.Refreshable);
  EXPECT_TRUE(fileTokens->asked.empty());

  auto order = service->AssignTest(ctx, "p4");
  ASSERT_TRUE(order);
  EXPECT_EQ(order->name(), "t1");
  EXPECT_EQ(order->test_token(), "token-1");
  EXPECT_EQ(order->file_size_in_mb(), 10);
  EXPECT_EQ(std::vector<std::string>(order->serving_peers().begin(), order->serving_peers().end()),
            (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(order->peers_should_persist_test_file());
  EXPECT_EQ(
      order->time_to_start(),
      std::chrono::duration_cast<std::chrono::nanoseconds>((now + 60s).time_since_epoch()).count());
  EXPECT_EQ(LinesWith("Assigning p4 to the network test t1"), 1);
  // Once per peer; a peer beyond the first five is not in the test.
  EXPECT_FALSE(service->AssignTest(ctx, "p4"));
  EXPECT_FALSE(service->AssignTest(ctx, "p6"));
  for (auto p : {"p1", "p2", "p3", "p5"}) EXPECT_TRUE(service->AssignTest(ctx, p)) << p;
}

TEST_F(NetworkInspectServiceTest, StartTimeIsTheDelayOrSixtySeconds) {
  for (auto [delay, expected] : std::vector<std::pair<int64_t, std::chrono::seconds>>{
           {0, 60s}, {-5, 60s}, {1, 1s}, {30, 30s}}) {
    SCOPED_TRACE(delay);
    auto order = Order(0, 1);
    order.StartInSeconds = delay;
    ASSERT_TRUE(service->Conduct(ctx, order, peers));
    auto sent = service->AssignTest(ctx, "p1");
    ASSERT_TRUE(sent);
    EXPECT_EQ(std::chrono::nanoseconds(sent->time_to_start()), (now + expected).time_since_epoch());
    service->HandleReport(ctx, "t1", "p1", {});
  }
}

TEST_F(NetworkInspectServiceTest, FullFlowTestCarriesDepotryDownloadToken) {
  auto order = Order();
  order.FilePath = "generic-local/big.bin";
  order.Authorization = "Bearer admin";
  order.DeleteFile = true;
  ASSERT_TRUE(service->Conduct(ctx, order, peers));
  ASSERT_EQ(fileTokens->asked.size(), 1u);
  EXPECT_EQ(fileTokens->asked[0],
            (std::pair<std::string, std::string>{"generic-local/big.bin", "Bearer admin"}));
  EXPECT_TRUE(tokens->requests.empty());
  auto sent = service->AssignTest(ctx, "p3");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->test_token(), "download-token");
  EXPECT_EQ(sent->filepath(), "generic-local/big.bin");
  EXPECT_TRUE(sent->delete_file());
}

TEST_F(NetworkInspectServiceTest, TokenFailureStartsNoTest) {
  fileTokens->fail = commons::Errorf("token creation failed: UnAuthorized");
  auto order = Order();
  order.FilePath = "a/b";
  auto s = service->Conduct(ctx, order, peers);
  ASSERT_FALSE(s);
  EXPECT_EQ(commons::Sprintf("%v", s.error()),
            "couldn't create file token for test case error token creation failed: UnAuthorized");
  tokens->fail = commons::Errorf("access down");
  s = service->Conduct(ctx, Order(), peers);
  ASSERT_FALSE(s);
  EXPECT_EQ(commons::Sprintf("%v", s.error()), "couldn't create test case token error access down");
  EXPECT_FALSE(service->AssignTest(ctx, "p1"));
  tokens->fail.reset();
  EXPECT_TRUE(service->Conduct(ctx, Order(), peers));
}

TEST_F(NetworkInspectServiceTest, LastDownloaderReportWritesStatisticsAndEndsTest) {
  ASSERT_TRUE(service->Conduct(ctx, Order(), peers));
  auto second = service->Conduct(ctx, Order(), peers);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "test named t1 already in progress");

  // A seeder's report does not count towards the downloaders; an outsider's is ignored silently.
  service->HandleReport(ctx, "t1", "p1", {});
  const size_t before = sink->Lines().size();
  service->HandleReport(ctx, "t1", "p9", {InspectSummary(1s)});
  EXPECT_EQ(sink->Lines().size(), before);
  service->HandleReport(ctx, "t1", "p3", {InspectSummary(9s, {1s})});
  // A second report replaces the first.
  service->HandleReport(ctx, "t1", "p3", {InspectSummary(3s, {2s, 1s})});
  service->HandleReport(ctx, "t1", "p4", {InspectSummary(2s, {3s}, "boom")});
  EXPECT_EQ(LinesWith("Network test configuration name"), 0);
  EXPECT_EQ(LinesWith("Report on network test t1 from peer p4 (2/3). Test executed in [2s]"), 1);
  service->HandleReport(ctx, "t1", "p5", {InspectSummary(4s)});

  const std::string start = LocalTimeText(now + 60s);
  ASSERT_EQ(LinesWith("Network test configuration name"), 1);
  EXPECT_EQ(sink->Lines().back(),
            "Network test configuration name \"t1\" started at " + start +
                ". Errors: [boom]. Peers: [p1 p2] served 10MB file (persisted: true). To peers: "
                "[p1 p3 p4 p5]. File download statistics: count 3, p1 2s, p50 3s, p90 4s, p95 "
                "4s, p99 4s. Pieces download statistics: count 3, p1 1s, p50 2s, p90 3s, p95 3s, "
                "p99 3s. Slowest peer address p5, slowest time 4s");

  EXPECT_FALSE(service->AssignTest(ctx, "p2"));
  service->HandleReport(ctx, "t1", "p3", {});
  EXPECT_EQ(LinesWith("Late test report arrived, not included in original results. test name: "
                      "t1, from: p3"),
            1);
  EXPECT_TRUE(service->Conduct(ctx, Order(), peers));
}

TEST_F(NetworkInspectServiceTest, ReportsWithoutFileResultsStillEndTheTest) {
  auto order = Order(1, 1);
  order.FilePath = "repo/f";
  ASSERT_TRUE(service->Conduct(ctx, order, peers));
  service->HandleReport(ctx, "t1", "p2", {});
  EXPECT_EQ(sink->Lines().back(),
            "Full flow test with configuration name \"t1\" started at " + LocalTimeText(now + 60s) +
                ". Errors: []. File: repo/f. Peers: [p2] File download statistics: count 0, p1 "
                "<nil>, p50 <nil>, p90 <nil>, p95 <nil>, p99 <nil>. Pieces download statistics: "
                "count 0, p1 <nil>, p50 <nil>, p90 <nil>, p95 <nil>, p99 <nil>. Slowest peer "
                "address , slowest time <nil>");
  EXPECT_TRUE(service->Conduct(ctx, order, peers));
}

TEST_F(NetworkInspectServiceTest, TimeoutClearsTestWithoutStatistics) {
  auto order = Order(0, 2);
  ASSERT_TRUE(service->Conduct(ctx, order, peers));
  service->HandleReport(ctx, "t1", "p1", {});
  service->HandleReport(ctx, "t1", "p2", {});
  EXPECT_TRUE(timer.Waits().empty());  // no time-out, no watcher

  order.TimeoutInSeconds = 5;
  ASSERT_TRUE(service->Conduct(ctx, order, peers));
  ASSERT_TRUE(InspectEventually([&] { return timer.Waits().size() == 1; }));
  EXPECT_EQ(timer.Waits()[0], 5s);
  service->HandleReport(ctx, "t1", "p1", {InspectSummary(1s)});
  timer.Fire();
  ASSERT_TRUE(InspectEventually([&] { return LinesWith("Test t1 timeout!") == 1; }));
  EXPECT_EQ(LinesWith("Network test configuration name"), 1);  // only the first test's
  EXPECT_TRUE(service->Conduct(ctx, Order(), peers));
}

TEST_F(NetworkInspectServiceTest, CompletedTestCancelsItsWatcher) {
  auto order = Order(0, 1);
  order.TimeoutInSeconds = 5;
  ASSERT_TRUE(service->Conduct(ctx, order, peers));
  ASSERT_TRUE(InspectEventually([&] { return timer.Waits().size() == 1; }));
  service->HandleReport(ctx, "t1", "p1", {});
  ASSERT_TRUE(InspectEventually([&] { return timer.Cancelled() == 1; }));
  EXPECT_EQ(LinesWith("timeout!"), 0);
}

TEST(NetworkInspectStatistics, PercentilesAtFloorOfShareTimesCount) {
  auto values = [](int n) {
    std::vector<commons::Duration> v;
    for (int i = 0; i < n; ++i) v.push_back(std::chrono::milliseconds(i));
    return v;
  };
  auto at = [](std::vector<int> positions) {
    std::vector<std::optional<commons::Duration>> v;
    for (int p : positions) v.emplace_back(std::chrono::milliseconds(p));
    return v;
  };
  EXPECT_EQ(Percentiles(values(10)), at({0, 5, 9, 9, 9}));
  EXPECT_EQ(Percentiles(values(1)), at({0, 0, 0, 0, 0}));
  EXPECT_EQ(Percentiles(values(100)), at({1, 50, 90, 95, 99}));
  EXPECT_EQ(Percentiles({}), std::vector<std::optional<commons::Duration>>(5));
  EXPECT_EQ(commons::Sprintf("%v", Percentiles({})[0]), "<nil>");
}

TEST(NetworkInspectStatistics, FileResultsNameTheReporterAndSortByTime) {
  TestResults results;
  AppendResults(results, "b", {InspectSummary(3s, {2s}), InspectSummary(1s, {5s, 1s}, "x")});
  AppendResults(results, "a", {InspectSummary(2s)});
  SortResults(results);
  EXPECT_EQ(results.finishedPeers, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(results.errors, std::vector<std::string>{"x"});
  EXPECT_EQ(results.pieces, (std::vector<commons::Duration>{1s, 2s, 5s}));
  ASSERT_EQ(results.files.size(), 3u);
  EXPECT_EQ(results.files[0].peerUrl, "b");
  EXPECT_EQ(results.files[1].peerUrl, "a");
  EXPECT_EQ(results.files[2].dtime, 3s);
}

TEST(NetworkInspectStatistics, StartTimeInLocalZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  const auto t = TimePoint(std::chrono::seconds(1'700'000'000)) + 120ms;
  const std::string text = LocalTimeText(t);
  const std::string whole = LocalTimeText(TimePoint(std::chrono::seconds(1'700'000'000)));
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(text, "2023-11-14 17:13:20.12 -0500 EST");
  EXPECT_EQ(whole, "2023-11-14 17:13:20 -0500 EST");
}

TEST(NetworkInspectDescriptorJson, ReadsTheTenKeysAndNeverQuotesTheBody) {
  auto d = ParseNetworkInspectDescriptor(
      R"({"name":"n","filepath":"r/f","authorization":"Bearer s3cret","timeout_in_seconds":7,)"
      R"("file_size_in_mb":12,"serving_peers_count":2,"downloading_peers_count":3,)"
      R"("peers_should_persist_file":true,"start_in_seconds":4,"delete_file":true,"other":1})");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Name, "n");
  EXPECT_EQ(d->FilePath, "r/f");
  EXPECT_EQ(d->Authorization, "Bearer s3cret");
  EXPECT_EQ(d->TimeoutInSeconds, 7);
  EXPECT_EQ(d->FileSizeInMB, 12);
  EXPECT_EQ(d->ServingPeersCount, 2);
  EXPECT_EQ(d->DownloadingPeersCount, 3);
  EXPECT_TRUE(d->PeerShouldPersistTestFile);
  EXPECT_EQ(d->StartInSeconds, 4);
  EXPECT_TRUE(d->DeleteFile);

  for (std::string bad : {R"({"authorization":"Bearer s3cret", oops})", R"(["s3cret"])",
                          R"({"authorization":"s3cret","name":5})",
                          R"({"authorization":"s3cret","timeout_in_seconds":4294967296})",
                          R"({"authorization":"s3cret","serving_peers_count":1.5})"}) {
    auto r = ParseNetworkInspectDescriptor(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(commons::Sprintf("%+v", r.error()).find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace p2p::tracker::service::inspect
