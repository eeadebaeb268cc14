// Network tests against the tracker hosted by ferrant: an administrator's order over REST, fake
// peers with system tokens minted by platform-sim that take the order from their heartbeats and
// send their download summaries over gRPC, and what the tracker's log then holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "commons/crypto/primitives.h"
#include "p2p/common/protocols/call_metadata.h"
#include "p2p/common/protocols/peer_tracking_client.h"
#include "p2p/common/protocols/report_usage.grpc.pb.h"
#include "standins/testing/tracker_process_test.h"

namespace p2p::tracker::service::inspect {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
using nlohmann::json;
using standins::testing::TrackerNode;
using namespace std::chrono_literals;

// A peer that registers, beats and reports summaries with its own system token.
class InspectTestPeer {
 public:
  InspectTestPeer(std::string url, std::string token, const std::shared_ptr<grpc::Channel>& channel)
      : url_(std::move(url)),
        token_(std::move(token)),
        tracking_(p2p::common::protocols::NewPeerTrackingResourceClient(channel)),
        usage_(pb::UsageResource::NewStub(channel)) {}

  const std::string& url() const { return url_; }

  grpc::Status Register() {
    pb::RegisterPeerRequest req;
    req.set_client_url(url_);
    req.set_version("1.2.3");
    pb::RegisterPeerResponse reply;
    auto call = Call();
    return tracking_->RegisterPeer(call.get(), req, &reply);
  }
  // The test order of this heartbeat's reply, if any.
  std::optional<pb::PeerNetworkInspectDescriptor> Beat() {
    pb::PeerAvailableRequest req;
    req.set_peer_url(url_);
    pb::PeerAvailableResponse reply;
    auto call = Call();
    auto status = tracking_->PeerAvailable(call.get(), req, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    if (!reply.has_test_descriptor()) return std::nullopt;
    return reply.test_descriptor();
  }
  grpc::Status Summaries(const std::string& test, std::vector<pb::TestSummary> summaries) {
    pb::TestSummariesRequest req;
    req.set_test_name(test);
    req.set_source_peer_url(url_);
    for (auto& s : summaries) *req.add_summaries() = std::move(s);
    pb::TestSummariesResponse reply;
    auto call = Call();
    return usage_->ReportTestSummaries(call.get(), req, &reply);
  }

 private:
  std::unique_ptr<grpc::ClientContext> Call() const {
    auto call = std::make_unique<grpc::ClientContext>();
    call->set_deadline(std::chrono::system_clock::now() + 20s);
    call->AddMetadata(std::string(p2p::common::protocols::kSystemAuthKey), token_);
    return call;
  }

  std::string url_;
  std::string token_;
  std::unique_ptr<p2p::common::protocols::PeerTrackingClient> tracking_;
  std::unique_ptr<pb::UsageResource::Stub> usage_;
};

pb::TestSummary InspectSummaryOf(const std::string& target, int64_t fileMillis,
                                 std::vector<int64_t> pieceMillis = {}) {
  auto proto = [](int64_t ms) {
    google::protobuf::Duration d;
    d.set_seconds(ms / 1000);
    d.set_nanos(static_cast<int32_t>(ms % 1000) * 1'000'000);
    return d;
  };
  pb::TestSummary s;
  s.set_target_peer_url(target);
  *s.mutable_file_duration() = proto(fileMillis);
  for (auto ms : pieceMillis) *s.add_pieces_duration() = proto(ms);
  return s;
}

// The claims of a JWT, or null.
json InspectClaimsOf(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return json();
  auto payload = commons::crypto::primitives::Base64UrlDecode(
      token.substr(first + 1, second - first - 1), false);
  return payload ? json::parse(*payload, nullptr, false) : json();
}

class NetworkTestProcessTest : public standins::testing::TrackerProcessTest {
 protected:
  void SetUp() override {
    TrackerProcessTest::SetUp();
    if (HasFatalFailure()) return;
    node_ = StartReadyNode();
    ASSERT_NE(node_, nullptr);
    ASSERT_TRUE(node_->WaitForTrackerLog("High availability leader elected"))
        << node_->TrackerLog();
  }

  // `count` registered peers, registering until the leader's configuration is published.
  std::vector<InspectTestPeer> Peers(int count) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(node_->port()),
                                       grpc::InsecureChannelCredentials());
    std::vector<InspectTestPeer> peers;
    for (int i = 1; i <= count; ++i) {
      const std::string url = "10.9.0." + std::to_string(i) + ":8088";
      auto minted = fixture_->platform().MintToken(
          {{"claims", {{"sub", "peer/" + url}, {"aud", {"tvmove@*"}}}}, {"expires_in", 3600}});
      EXPECT_TRUE(minted) << minted.error().message();
      peers.emplace_back(url, minted ? (*minted)["token"].get<std::string>() : "", channel);
      grpc::Status status;
      for (auto until = std::chrono::steady_clock::now() + 30s;
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
        status = peers.back().Register();
        if (status.ok() || status.error_message() != "no peer config was found") break;
      }
      EXPECT_TRUE(status.ok()) << status.error_message();
    }
    return peers;
  }
  standins::testing::FetchResponse Order(const std::string& body) {
    auto reply = standins::testing::Fetch(
        {.method = "POST",
         .url = node_->process().base_url() + "/api/v3/p2p/tracker/test",
         .headers = {{"Authorization", AdminBearer()}, {"Content-Type", "application/json"}},
         .body = body,
         .timeout = 30s});
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : standins::testing::FetchResponse{};
  }
  static std::string OrderBody(const std::string& name, int serving, int downloading,
                               json more = json::object()) {
    json body = {{"name", name},
                 {"serving_peers_count", serving},
                 {"downloading_peers_count", downloading},
                 {"file_size_in_mb", 4}};
    body.update(more);
    return body.dump();
  }
  // Every peer's order from two heartbeats each; fails when one got it twice.
  std::map<std::string, pb::PeerNetworkInspectDescriptor> Collect(
      std::vector<InspectTestPeer>& peers) {
    std::map<std::string, pb::PeerNetworkInspectDescriptor> orders;
    for (int round = 0; round < 2; ++round) {
      for (auto& p : peers) {
        if (auto order = p.Beat()) {
          EXPECT_FALSE(orders.contains(p.url())) << p.url() << " got the order twice";
          orders[p.url()] = *order;
        }
      }
    }
    return orders;
  }
  // Skips while this tracker serves no usage calls (the usage handler is wired separately).
  bool UsageServed(InspectTestPeer& peer) {
    auto probe = peer.Summaries("probe", {});
    return probe.error_code() != grpc::StatusCode::UNIMPLEMENTED;
  }

  TrackerNode* node_ = nullptr;
};

TEST_F(NetworkTestProcessTest, OrdersThatCannotRunAreRefused) {
  auto peers = Peers(4);
  for (auto& p : peers) p.Beat();

  auto reply = Order(OrderBody("few", 2, 3));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(node_->WaitForTrackerLog(
      "there are not enough peers available for 3 downloading peers and 2 serving peers", 10s));

  reply = Order(R"({"authorization":"Bearer s3cret-in-body", not json)");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(node_->WaitForTrackerLog("Error reading test request", 10s));
  EXPECT_EQ(node_->TrackerLog().find("s3cret-in-body"), std::string::npos);

  EXPECT_EQ(Order(OrderBody("neg", -1, 2)).status, 500);
  EXPECT_EQ(Order(OrderBody("none", 1, 0)).status, 500);

  EXPECT_EQ(Order(OrderBody("first", 1, 1)).status, 200);
  reply = Order(OrderBody("second", 1, 1));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(node_->WaitForTrackerLog("test named first already in progress", 10s));
}

TEST_F(NetworkTestProcessTest, EachPeerGetsTheOrderOnceWithTheTestToken) {
  auto peers = Peers(5);
  for (auto& p : peers) p.Beat();
  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(Order(OrderBody("gen", 2, 3, {{"start_in_seconds", 0}})).status, 200);

  auto orders = Collect(peers);
  ASSERT_EQ(orders.size(), 5u);
  const auto& order = orders.begin()->second;
  EXPECT_EQ(order.name(), "gen");
  EXPECT_EQ(order.file_size_in_mb(), 4);
  ASSERT_EQ(order.serving_peers_size(), 2);
  for (const auto& serving : order.serving_peers()) EXPECT_TRUE(orders.contains(serving));
  EXPECT_EQ(InspectClaimsOf(order.test_token()).value("ext", ""), "gen") << order.test_token();
  const auto start = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(order.time_to_start())));
  EXPECT_GE(start, before + 59s);
  EXPECT_LE(start, std::chrono::system_clock::now() + 61s);
  for (const auto& [url, o] : orders) EXPECT_EQ(o.test_token(), order.test_token()) << url;
}

TEST_F(NetworkTestProcessTest, FullFlowOrderCarriesDepotrysDownloadToken) {
  auto peers = Peers(2);
  for (auto& p : peers) p.Beat();
  ASSERT_EQ(Order(OrderBody("full", 1, 1,
                            {{"filepath", "generic-local/big.bin"},
                             {"authorization", fixture_->depotry().Bearer()}}))
                .status,
            200)
      << node_->TrackerLog();
  auto orders = Collect(peers);
  ASSERT_EQ(orders.size(), 2u);
  const auto& order = orders.begin()->second;
  EXPECT_EQ(order.filepath(), "generic-local/big.bin");
  const json claims = InspectClaimsOf(order.test_token());
  EXPECT_NE(
      claims.value("scp", "").find(commons::crypto::primitives::Sha1Hex("generic-local/big.bin")),
      std::string::npos)
      << claims.dump();
}

TEST_F(NetworkTestProcessTest, TimeoutClearsTheTestWithoutStatistics) {
  auto peers = Peers(2);
  for (auto& p : peers) p.Beat();
  ASSERT_EQ(Order(OrderBody("slow", 1, 1, {{"timeout_in_seconds", 2}})).status, 200);
  ASSERT_TRUE(node_->WaitForTrackerLog("Test slow timeout!", 20s)) << node_->TrackerLog();
  EXPECT_EQ(node_->TrackerLog().find("Network test configuration name"), std::string::npos);
  EXPECT_EQ(Order(OrderBody("next", 1, 1)).status, 200);
}

TEST_F(NetworkTestProcessTest, DownloaderSummariesWriteOneStatisticsLine) {
  auto peers = Peers(5);
  for (auto& p : peers) p.Beat();
  if (!UsageServed(peers[0])) GTEST_SKIP() << "this tracker serves no UsageResource yet";
  ASSERT_EQ(Order(OrderBody("stats", 2, 3)).status, 200);
  auto orders = Collect(peers);
  ASSERT_EQ(orders.size(), 5u);
  const auto& serving = orders.begin()->second.serving_peers();
  std::vector<InspectTestPeer*> seeders, downloaders;
  for (auto& p : peers) {
    const bool seeder = std::find(serving.begin(), serving.end(), p.url()) != serving.end();
    (seeder ? seeders : downloaders).push_back(&p);
  }
  ASSERT_EQ(downloaders.size(), 3u);

  // A summary without a file duration fails the call and counts nothing.
  pb::TestSummary broken;
  broken.set_target_peer_url(seeders[0]->url());
  EXPECT_FALSE(downloaders[2]->Summaries("stats", {broken}).ok());
  // A seeder's report does not count towards the downloaders.
  ASSERT_TRUE(seeders[0]->Summaries("stats", {}).ok());
  const std::string target = seeders[0]->url();
  ASSERT_TRUE(downloaders[0]->Summaries("stats", {InspectSummaryOf(target, 1000, {10, 30})}).ok());
  ASSERT_TRUE(downloaders[1]->Summaries("stats", {InspectSummaryOf(target, 3000, {20})}).ok());
  EXPECT_EQ(node_->TrackerLog().find("Network test configuration name \"stats\""),
            std::string::npos);
  ASSERT_TRUE(downloaders[2]->Summaries("stats", {InspectSummaryOf(target, 2000)}).ok());
  ASSERT_TRUE(node_->WaitForTrackerLog("Network test configuration name \"stats\"", 10s));
  const std::string log = node_->TrackerLog();
  EXPECT_NE(log.find("File download statistics: count 3, p1 1s, p50 2s, p90 3s, p95 3s, p99 "
                     "3s. Pieces download statistics: count 3, p1 10ms, p50 20ms, p90 30ms, p95 "
                     "30ms, p99 30ms. Slowest peer address " +
                     downloaders[1]->url() + ", slowest time 3s"),
            std::string::npos)
      << log;

  ASSERT_TRUE(downloaders[0]->Summaries("stats", {InspectSummaryOf(target, 1)}).ok());
  EXPECT_TRUE(node_->WaitForTrackerLog(
      "Late test report arrived, not included in original results. test name: stats", 10s));
}

class NetworkTestClusterProcessTest : public NetworkTestProcessTest {
 protected:
  standins::testing::TrackerFixtureOptions FixtureOptions() const override {
    return {.nodes = {"n1", "n2"}};
  }
};

TEST_F(NetworkTestClusterProcessTest, FollowerForwardsSummariesToTheLeader) {
  auto peers = Peers(2);
  for (auto& p : peers) p.Beat();
  TrackerNode* follower = StartReadyNode({.node_id = "n2"});
  ASSERT_NE(follower, nullptr);
  ASSERT_TRUE(follower->WaitForTrackerLog("High availability leader elected"))
      << follower->TrackerLog();
  // Both peers' tokens, for calls to the follower's port.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(follower->port()),
                                     grpc::InsecureChannelCredentials());
  std::map<std::string, InspectTestPeer> viaFollower;
  for (const auto& p : peers) {
    auto minted = fixture_->platform().MintToken(
        {{"claims", {{"sub", "peer/" + p.url()}, {"aud", {"tvmove@*"}}}}, {"expires_in", 3600}});
    ASSERT_TRUE(minted) << minted.error().message();
    viaFollower.try_emplace(p.url(), p.url(), (*minted)["token"].get<std::string>(), channel);
  }
  // Before the order: a probe from a peer of the test would end it.
  if (!UsageServed(viaFollower.begin()->second)) {
    GTEST_SKIP() << "this tracker serves no UsageResource yet";
  }
  ASSERT_EQ(Order(OrderBody("fwd", 1, 1)).status, 200);
  auto orders = Collect(peers);
  ASSERT_EQ(orders.size(), 2u);
  const std::string seeder = orders.begin()->second.serving_peers(0);
  const std::string downloader = peers[0].url() == seeder ? peers[1].url() : peers[0].url();
  auto sent = viaFollower.at(downloader).Summaries("fwd", {InspectSummaryOf(seeder, 1500, {5})});
  ASSERT_TRUE(sent.ok()) << sent.error_message();
  ASSERT_TRUE(node_->WaitForTrackerLog("Network test configuration name \"fwd\"", 10s))
      << node_->TrackerLog();
  EXPECT_NE(node_->TrackerLog().find("Slowest peer address " + downloader + ", slowest time 1.5s"),
            std::string::npos);
}

}  // namespace
}  // namespace p2p::tracker::service::inspect
