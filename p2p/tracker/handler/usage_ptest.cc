// Traffic usage on trackers hosted by ferrant: reports from fake peers with system tokens minted
// by platform-sim, the cluster-wide totals in platform-sim's store, the usage route of every
// node, and the leader's call-home report reaching depotry-sim through the router.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "p2p/common/protocols/call_metadata.h"
#include "p2p/common/protocols/report_usage.grpc.pb.h"
#include "standins/testing/tracker_process_test.h"

namespace p2p::tracker::handler {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
using nlohmann::json;
using standins::testing::TrackerNode;
using namespace std::chrono_literals;

class UsageProcessTest : public standins::testing::TrackerProcessTest {
 protected:
  // A system token of "peer/<url>" for the tracker's audience, one hour long.
  std::string TokenFor(const std::string& url) const {
    auto minted = fixture_->platform().MintToken(
        {{"claims", {{"sub", "peer/" + url}, {"aud", {"tvmove@*"}}}}, {"expires_in", 3600}});
    EXPECT_TRUE(minted) << minted.error().message();
    return minted ? (*minted)["token"].get<std::string>() : "";
  }
  std::unique_ptr<pb::UsageResource::Stub> Stub(const TrackerNode& node) const {
    return pb::UsageResource::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(node.port()), grpc::InsecureChannelCredentials()));
  }
  grpc::Status Report(pb::UsageResource::Stub& stub, const std::string& peer,
                      const std::string& token, const std::string& path, int64_t additional,
                      int action = pb::ReportUsageRequest::DOWNLOAD) const {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 60s);
    call.AddMetadata(std::string(p2p::common::protocols::kSystemAuthKey), token);
    pb::ReportUsageRequest req;
    req.set_path(path);
    req.set_downloaded_size(1000);
    req.set_additional_size(additional);
    req.set_client_address("10.9.9.9");
    req.set_peer_address(peer);
    req.set_download_id("dl-1");
    req.set_status(static_cast<pb::ReportUsageRequest::Status>(9));
    req.set_action(static_cast<pb::ReportUsageRequest::Action>(action));
    pb::ReportUsageResponse reply;
    return stub.ReportUsage(&call, req, &reply);
  }
  json Usage(const TrackerNode& node, int* status = nullptr) const {
    auto reply = Get(node, "/api/v3/p2p/tracker/usage", AdminBearer());
    if (status != nullptr) *status = reply.status;
    return json::parse(reply.body, nullptr, false);
  }
  int64_t StoredTotal() const {
    auto record = fixture_->StoredRecord("p2p-traffic");
    if (!record || !record->is_object()) return -1;
    return (*record)["Total"].get<int64_t>();
  }
  TrackerNode* ReadyLeader(standins::testing::TrackerNodeOptions options = {}) {
    TrackerNode* node = StartReadyNode(std::move(options));
    if (node == nullptr) return nullptr;
    EXPECT_TRUE(node->WaitForTrackerLog("High availability leader elected")) << node->TrackerLog();
    return node;
  }
};

class TwoNodeUsageTest : public UsageProcessTest {
 protected:
  standins::testing::TrackerFixtureOptions FixtureOptions() const override {
    return {.nodes = {"n1", "n2"}};
  }
};

TEST_F(TwoNodeUsageTest, LinesAndClusterWideTotals) {
  TrackerNode* n1 = ReadyLeader({.node_id = "n1"});
  ASSERT_NE(n1, nullptr);
  TrackerNode* n2 = ReadyLeader({.node_id = "n2"});
  ASSERT_NE(n2, nullptr);

  // Right after start the record holds this year with twelve zeros.
  json record;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
    auto stored = fixture_->StoredRecord("p2p-traffic");
    if (stored && stored->is_object()) {
      record = *stored;
      break;
    }
  }
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["Total"], 0);
  ASSERT_EQ(record["AllYears"].size(), 1u) << record.dump();
  EXPECT_EQ(record["AllYears"].begin().value()["MonthsTraffic"], json(std::vector<int>(12, 0)));

  const std::string peer = "10.2.0.1:8088";
  const std::string token = TokenFor(peer);
  auto s1 = Stub(*n1);
  auto s2 = Stub(*n2);
  EXPECT_TRUE(Report(*s1, peer, token, "libs/a/b.jar", 100).ok());
  EXPECT_TRUE(Report(*s2, peer, token, "libs/a/b.jar", 100, 9).ok());
  // Refused: another peer's token, a negative size; neither writes a line.
  auto foreign = Report(*s1, "10.2.0.2:8088", token, "libs/a/b.jar", 100);
  EXPECT_EQ(foreign.error_code(), grpc::StatusCode::UNKNOWN) << foreign.error_message();
  auto negative = Report(*s1, peer, token, "libs/a/b.jar", -1);
  EXPECT_EQ(negative.error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  const std::string line1 = n1->process().Log("tracker-traffic.log");
  EXPECT_EQ(std::count(line1.begin(), line1.end(), '\n'), 1) << line1;
  EXPECT_NE(line1.find("|dl-1|DOWNLOAD|10.2.0.1:8088|10.9.9.9|libs:a/b.jar|1000|100\n"),
            std::string::npos)
      << line1;
  const std::string line2 = n2->process().Log("tracker-traffic.log");
  EXPECT_NE(line2.find("|dl-1|9|10.2.0.1:8088|10.9.9.9|libs:a/b.jar|1000|100\n"), std::string::npos)
      << line2;

  // Within one update period of each node both reports are in the totals, on both routes.
  for (auto until = std::chrono::steady_clock::now() + 45s;
       std::chrono::steady_clock::now() < until && StoredTotal() < 200;
       std::this_thread::sleep_for(500ms)) {
  }
  EXPECT_EQ(StoredTotal(), 200);
  for (TrackerNode* node : {n1, n2}) {
    int status = 0;
    json usage = Usage(*node, &status);
    ASSERT_EQ(status, 200) << usage.dump();
    EXPECT_EQ(usage["download_size"], 200);
    EXPECT_EQ(usage["months"][0]["value"], 200);
    EXPECT_EQ(usage["years"][0]["value"], 200);
    // The service id the node joined the installation with (the access service names it).
    EXPECT_TRUE(usage["service_id"].get<std::string>().starts_with("tvmove@")) << usage.dump();
  }
}

TEST_F(UsageProcessTest, ReportsAreAnsweredWhileTheStoreHoldsAWrite) {
  TrackerNode* node = ReadyLeader();
  ASSERT_NE(node, nullptr);
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until && StoredTotal() < 0;
       std::this_thread::sleep_for(200ms)) {
  }
  ASSERT_EQ(StoredTotal(), 0);
  // The next write of the record waits 30 s at the store.
  ASSERT_TRUE(fixture_->platform().AddFault(
      {{"grpc_method", "/com.tarvos.access.v1.config.PlatformConfigResource/SetConfig"},
       {"delay_ms", 30000},
       {"count", 1}}));

  const std::string peer = "10.3.0.1:8088";
  const std::string token = TokenFor(peer);
  std::atomic<int> answered{0};
  std::atomic<int64_t> sum{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 20; ++t) {
    callers.emplace_back([&, t] {
      auto stub = Stub(*node);
      for (int i = 0; i < 50; ++i) {
        const int64_t size = 1 + (t * 50 + i) % 7;
        if (Report(*stub, peer, token, "generic/f.bin", size).ok()) {
          ++answered;
          sum += size;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(answered.load(), 1000);
  for (auto until = std::chrono::steady_clock::now() + 100s;
       std::chrono::steady_clock::now() < until && StoredTotal() < sum.load();
       std::this_thread::sleep_for(500ms)) {
  }
  EXPECT_EQ(StoredTotal(), sum.load());
  // Nothing is counted twice in the periods after.
  std::this_thread::sleep_for(35s);
  EXPECT_EQ(StoredTotal(), sum.load());
}

TEST_F(UsageProcessTest, UsageRouteAnswers500BeforeAnyUpdate) {
  ASSERT_TRUE(fixture_->SeedRecord("p2p_join_key", {{"key", "00112233445566778899aabbccddeeff"}}));
  standins::testing::TrackerNodeOptions options =
      standins::testing::TrackerFixture::WithPorts({.node_id = "n1"});
  ASSERT_TRUE(fixture_->SeedRecord(
      "leader_tracker",
      {{"address", "localhost:" + std::to_string(options.port)}, {"node_id", "n1"}}));
  ASSERT_TRUE(fixture_->platform().AddFault(
      {{"grpc_method", "/com.tarvos.access.v1.config.PlatformConfigResource/SetConfig"},
       {"code", "UNAVAILABLE"},
       {"count", "always"}}));
  TrackerNode* node = ReadyLeader(options);
  ASSERT_NE(node, nullptr);
  auto reply = Get(*node, "/api/v3/p2p/tracker/usage", AdminBearer());
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "null");
  EXPECT_TRUE(node->WaitForTrackerLog("Error getting traffic read nil traffic from config"));
}

TEST_F(TwoNodeUsageTest, TheLeaderCallsHomeThroughTheRouter) {
  const std::string yaml = "callHomeCronExpression: \"* * * * *\"\n";
  TrackerNode* n1 = ReadyLeader({.node_id = "n1", .tracker_yaml = yaml});
  ASSERT_NE(n1, nullptr);
  TrackerNode* n2 = ReadyLeader({.node_id = "n2", .tracker_yaml = yaml});
  ASSERT_NE(n2, nullptr);
  ASSERT_TRUE(n1->WaitForTrackerLog("Added cron job CallHome with cron expression * * * * *"));

  // One report within about a minute (the next whole minute, then the request).
  json report;
  for (auto until = std::chrono::steady_clock::now() + 75s;
       std::chrono::steady_clock::now() < until && report.is_null();
       std::this_thread::sleep_for(1s)) {
    auto journal = fixture_->depotry().Journal();
    ASSERT_TRUE(journal);
    for (const auto& entry : *journal) {
      if (entry["route"] == "usage") report = entry;
    }
  }
  ASSERT_FALSE(report.is_null()) << n1->TrackerLog();
  EXPECT_EQ(report["status"], 200);
  EXPECT_EQ(report["method"], "POST");
  EXPECT_EQ(standins::testing::JournalHeader(report, "Content-Type"), "application/json");
  auto authorization = standins::testing::JournalHeader(report, "Authorization");
  ASSERT_TRUE(authorization && authorization->starts_with("Bearer "));
  auto claims = fixture_->token_key().signer().VerifiedClaims(authorization->substr(7));
  ASSERT_TRUE(claims) << claims.error().message();
  const json c = *claims;
  EXPECT_EQ(c["aud"], json({"tvdep@*"})) << c.dump();
  const int64_t life = c["exp"].get<int64_t>() - c["iat"].get<int64_t>();
  EXPECT_TRUE(life == 120 || life == 120000) << c.dump();  // seconds, or milliseconds

  const json body = json::parse(report["body"].get<std::string>());
  EXPECT_EQ(body["productId"], "p2p");
  ASSERT_EQ(body["features"].size(), 3u);
  EXPECT_EQ(body["features"][0]["featureId"], "peers");
  EXPECT_EQ(body["features"][1]["featureId"], "files");
  EXPECT_EQ(body["features"][2]["featureId"], "usage");

  // The follower has no job and sends none.
  EXPECT_EQ(n2->TrackerLog().find("Added cron job"), std::string::npos);
  EXPECT_EQ(n2->TrackerLog().find("Calling home"), std::string::npos);
}

}  // namespace
}  // namespace p2p::tracker::handler
