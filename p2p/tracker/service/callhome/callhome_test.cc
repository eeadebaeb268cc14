#include "p2p/tracker/service/callhome/callhome.h"

#include <atomic>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/join_testutil.h"
#include "p2p/tracker/service/peer/peer_testutil.h"
#include "p2p/tracker/service/usage_recorder/usage_testutil.h"
#include "platform/curl/testing/servers.h"

namespace p2p::tracker::service::callhome {
namespace {

using p2p::common::model::peer_tracking::NewFileSnapshot;
using p2p::common::model::peer_tracking::PeerSnapshot;
using p2p::common::model::peer_tracking::TimePoint;
using ::testing::Contains;
using ::testing::HasSubstr;
namespace pb = com::tarvos::p2p::v1::tracker;
using p2p::tracker::service::join_fakes::JoinTestAccess;
using p2p::tracker::service::join_fakes::RecordingTokens;
namespace ut = p2p::tracker::service::usage_recorder::testing;

commons::Error notHere() { return commons::Errorf("not used by call-home"); }

// The snapshots and counts the test sets; everything else unused.
class SnapshotPeers final : public peer::PeerService {
 public:
  commons::Result<pb::ReportDeletedFileResponse> DeleteFile(const commons::Context&, TimePoint,
                                                            std::string_view,
                                                            std::string_view) override {
    return commons::Unexpected(notHere());
  }
  std::vector<PeerSnapshot> GetPeerSnapshots(const commons::Context&, bool aliveOnly) override {
    EXPECT_FALSE(aliveOnly);
    std::lock_guard lock(mu);
    return snapshots;
  }
  int64_t GetPeersCount(bool aliveOnly) override {
    EXPECT_TRUE(aliveOnly);
    return available.load();
  }
  std::vector<PeerSnapshot> NextSelfAvailableReport(const commons::Context&) override { return {}; }
  commons::Result<pb::PeerAvailableResponse> PeerAvailable(
      const commons::Context&, TimePoint, std::string_view, int64_t, std::string_view,
      const google::protobuf::RepeatedPtrField<pb::PeerAvailability>&,
      const google::protobuf::RepeatedPtrField<pb::PeerDistributionStatus>&) override {
    return commons::Unexpected(notHere());
  }
  commons::Result<pb::PeerUnavailableResponse> PeerUnavailable(const commons::Context&, TimePoint,
                                                               std::string_view) override {
    return commons::Unexpected(notHere());
  }
  void Refresh(const commons::Context&) override {}
  commons::Result<pb::GetPeersInfoResponse> GetPeersInfo(const commons::Context&, std::string_view,
                                                         std::string_view,
                                                         std::string_view) override {
    return commons::Unexpected(notHere());
  }
  commons::Result<std::vector<pb::PeerInfo>> GetMorePeers(const commons::Context&,
                                                          std::string_view, std::string_view,
                                                          std::string_view) override {
    return commons::Unexpected(notHere());
  }
  std::vector<peer::TrackerNode> TrackersToRandomList(const commons::Context&) override {
    return {};
  }
  commons::Result<pb::RegisterPeerResponse> RegisterPeer(
      const commons::Context&, TimePoint, std::string_view,
      const google::protobuf::RepeatedPtrField<pb::File>&, std::string_view, std::string_view,
      std::string_view) override {
    return commons::Unexpected(notHere());
  }
  commons::Result<pb::ReportFileResponse> ReportFile(const commons::Context&, TimePoint,
                                                     std::string_view, std::string_view,
                                                     std::string_view, std::string_view,
                                                     int64_t) override {
    return commons::Unexpected(notHere());
  }
  commons::Result<pb::ReportPieceResponse> ReportPiece(const commons::Context&, TimePoint,
                                                       std::string_view, std::string_view,
                                                       std::string_view, int64_t,
                                                       std::string_view) override {
    return commons::Unexpected(notHere());
  }
  commons::Result<pb::ReportTrackerPeerAvailableResponse> TrackerPeerAvailable(
      const commons::Context&, std::string_view, std::string_view) override {
    return commons::Unexpected(notHere());
  }
  void UpdatePeersAvailable(const commons::Context&, const std::vector<PeerSnapshot>&) override {}

  std::mutex mu;
  std::vector<PeerSnapshot> snapshots;
  std::atomic<int64_t> available{0};
};

TEST(CallHomeStats, DescendingOrderWithALowPercentile) {
  struct Case {
    std::vector<int64_t> samples;
    int64_t max, min, avg, p90;
  } cases[] = {
      {{}, 0, 0, 0, 0},
      {{5, 1, 9, 3}, 9, 1, 4, 1},  // (9, 5, 3, 1): index 3
      {{7}, 7, 7, 7, 7},
      {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 100, 10, 55, 10},  // index 9
      {{2, 2, 3}, 3, 2, 2, 2},  // 7/3 with the fraction dropped; index 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.samples));
    const auto stats = CalculateStatsForCollectedMetrics(c.samples);
    EXPECT_EQ(stats.max, c.max);
    EXPECT_EQ(stats.min, c.min);
    EXPECT_EQ(static_cast<int64_t>(stats.avg), c.avg);
    EXPECT_EQ(stats.p90, c.p90);
  }
}

TEST(CallHomeFiles, FinishedFilesByPackageType) {
  auto sink = std::make_shared<p2p::common::authentication::LineSink>();
  auto logger =
      commons::log::NewStandardLogger([] { return "trace"; }, commons::log::EventLogger(sink), {});
  PeerSnapshot a{.Url = "peer-a:8088"};
  a.FileSnapshots = {NewFileSnapshot("img/layer", 100, true, {0x01}, "Docker"),
                     NewFileSnapshot("libs/x.bin", 4 << 20, false, {0x01, 0x00}, "Generic")};
  PeerSnapshot b{.Url = "peer-b:8088"};
  b.FileSnapshots = {NewFileSnapshot("charts/c.tgz", 7, true, {0x01}, "Helm"),
                     NewFileSnapshot("libs/y.bin", 5, true, {0x01}, "")};
  const auto attributes = CalculateFilesMetrics({a, b}, *logger, commons::Context::Background());
  EXPECT_EQ(attributes.dump(),
            R"({"total_files_count":3,"total_files_bytes":112,"docker_files_count":1,)"
            R"("docker_files_bytes":100,"generic_files_count":0,"generic_files_bytes":0})");
  const auto lines = sink->Lines();
  EXPECT_THAT(lines, Contains("Unknown package type: Helm"));
  EXPECT_THAT(lines, Contains("Skipping unfinished file libs/x.bin"));
  EXPECT_THAT(lines,
              Contains("Adding size of file img/layer of type Docker from peer peer-a:8088: 100"));

  // No snapshots: all four keys, zero.
  EXPECT_EQ(CalculateFilesMetrics({}, *logger, commons::Context::Background()).dump(),
            R"({"total_files_count":0,"total_files_bytes":0,"docker_files_count":0,)"
            R"("docker_files_bytes":0,"generic_files_count":0,"generic_files_bytes":0})");
}

struct CallHomeFixture : ::testing::Test {
  ServicePtr Make(std::string url) {
    config->CallHomeUrl = std::move(url);
    return NewCallHomeService(commons::Context::Background(), config, bearer, peers,
                              NewCallHomeHttpClient(),
                              std::make_shared<JoinTestAccess>(tokens, nullptr), usage);
  }

  std::shared_ptr<config::TrackerConfigImpl> config = [] {
    auto c = std::make_shared<config::TrackerConfigImpl>();
    c->TrackerServiceId = "tvmove@node-a";
    c->CallHomeMetricsCollectionPeriodMillis = 5;
    return c;
  }();
  ut::UsageBearer bearer;
  std::shared_ptr<SnapshotPeers> peers = std::make_shared<SnapshotPeers>();
  std::shared_ptr<RecordingTokens> tokens = std::make_shared<RecordingTokens>();
  std::shared_ptr<ut::TrafficStore> store = std::make_shared<ut::TrafficStore>();
  usage_recorder::ServicePtr usage = usage_recorder::NewService(
      commons::Context::Background(), bearer, config,
      std::make_shared<p2p::tracker::service::peer::testing::FakePeerAuth>(), store);
};

TEST_F(CallHomeFixture, PostsTheReportWithAnAdminTokenForDepotry) {
  platform::curl::testing::LoopbackServer depotry([](int fd, const platform::curl::testing::Seen&) {
    platform::curl::testing::LoopbackServer::Write(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  store->Put("p2p-traffic",
             R"({"Total":42,"AllYears":{"2022":{"MonthsTraffic":[1,2,3,4,5,6,7,8,9,10,11,12]}}})");
  peers->available = 3;
  auto service = Make("http://user:secret@127.0.0.1:" + std::to_string(depotry.port()) +
                      "/depotry/api/system/usage");
  service->Start();
  // Samples come every 5 ms; give the collector a few.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  service->CallHome();
  service->Stop();

  auto requests = depotry.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].head, HasSubstr("POST /depotry/api/system/usage HTTP/1.1"));
  EXPECT_THAT(requests[0].head, HasSubstr("Authorization: Bearer token-1"));
  EXPECT_THAT(requests[0].head, HasSubstr("Content-Type: application/json"));
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["productId"], "p2p");
  ASSERT_EQ(body["features"].size(), 3u);
  EXPECT_EQ(body["features"][0]["featureId"], "peers");
  EXPECT_EQ(body["features"][1]["featureId"], "files");
  EXPECT_EQ(body["features"][2]["featureId"], "usage");
  EXPECT_EQ(body["features"][0]["count"], 0);
  EXPECT_EQ(body["features"][0]["attributes"]["max_available_peers"], 3);
  EXPECT_EQ(body["features"][0]["attributes"]["min_available_peers"], 3);
  EXPECT_EQ(body["features"][0]["attributes"]["total_peers_count"], 0);
  // The usage feature holds this year's report (whatever year the clock says, the total is 42),
  // or null when this year has no entry.
  const auto& usageAttributes = body["features"][2]["attributes"];
  if (!usageAttributes.is_null()) {
    EXPECT_EQ(usageAttributes["download_size"], 42);
  }

  ASSERT_EQ(tokens->requests.size(), 1u);
  const auto& request = tokens->requests[0];
  EXPECT_EQ(request.GrantType, "client_credentials");
  EXPECT_EQ(request.Scope->values,
            (std::vector<std::string>{"api:*", "applied-permissions/admin"}));
  EXPECT_EQ(request.Audience->values, (std::vector<std::string>{"tvdep@*"}));
  EXPECT_EQ(request.ExpiresIn, 120);
  EXPECT_FALSE(request.Refreshable);

  const auto lines = bearer.service->Lines();
  EXPECT_THAT(lines, Contains("Calling home: http://user:***@127.0.0.1:" +
                              std::to_string(depotry.port()) + "/depotry/api/system/usage"));
  EXPECT_THAT(lines, Contains("Successfully sent call home message"));
  EXPECT_THAT(lines, Contains("Context of metrics collector is done"));
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("secret")));
}

TEST_F(CallHomeFixture, FailuresAreLoggedAndDropped) {
  platform::curl::testing::LoopbackServer depotry([](int fd, const platform::curl::testing::Seen&) {
    platform::curl::testing::LoopbackServer::Write(
        fd,
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy");
  });
  store->failReads = true;
  auto service = Make(depotry.Url("/usage"));
  // The samples start empty: the peer statistics are 0; the failed recorder gives null.
  const auto message = service->GetCallHomeMessage();
  EXPECT_EQ(message["features"][0]["attributes"].dump(),
            R"({"total_peers_count":0,"max_available_peers":0,"p90_available_peers":0,)"
            R"("avg_available_peers":0,"min_available_peers":0})");
  EXPECT_TRUE(message["features"][2]["attributes"].is_null());
  EXPECT_EQ(message["features"][2]["featureId"], "usage");

  service->CallHome();
  tokens->fail = commons::Errorf("access service is down");
  service->CallHome();
  auto closed = Make("http://127.0.0.1:1/usage");
  tokens->fail.reset();
  closed->CallHome();
  EXPECT_EQ(depotry.Requests().size(), 1u);
  const auto lines = bearer.service->Lines();
  EXPECT_THAT(lines, Contains(HasSubstr("Unable to get traffic data")));
  EXPECT_THAT(
      lines,
      Contains("Received error response for call home request: 503 Service Unavailable busy"));
  EXPECT_THAT(lines, Contains("Failed to create token with error: access service is down"));
  EXPECT_THAT(lines, Contains("Failed to create request with error: access service is down"));
  EXPECT_THAT(lines, Contains(HasSubstr("Failed to send request with error: ")));
}

}  // namespace
}  // namespace p2p::tracker::service::callhome
