// A two-node tracker cluster behind platform-sim's routers: a follower forwards peer tracking and
// the leader-only REST routes to the leader, reports itself to it, and replaces a leader that
// stops answering.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "p2p/common/protocols/call_metadata.h"
#include "p2p/common/protocols/peer_tracking.grpc.pb.h"
#include "p2p/tracker/application/cluster_testutil.h"
#include "p2p/tracker/handler/fake_peer_testutil.h"
#include "standins/testing/tracker_process_test.h"

namespace p2p::tracker::application {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
using nlohmann::json;
using standins::testing::FetchResponse;
using standins::testing::TrackerNode;
using p2p::tracker::application::testing::CountIn;
using p2p::tracker::application::testing::Within;
using namespace std::chrono_literals;

constexpr std::string_view kFollowerLeads = "Toggle leader triggered with self leader = true";
constexpr std::string_view kFollowerReports = "Leader failed to respond, trying to replace it";

class ForwardingProcessTest : public standins::testing::TrackerProcessTest {
 protected:
  standins::testing::TrackerFixtureOptions FixtureOptions() const override {
    return {.nodes = {"n1", "n2"}};
  }
  void SetUp() override {
    TrackerProcessTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string periods =
        "reportTrackerAvailablePeriodMillis: " + std::to_string(ReportPeriodMillis()) + "\n";
    n1_ = StartReadyNode({.node_id = "n1", .tracker_yaml = periods});
    ASSERT_NE(n1_, nullptr);
    ASSERT_TRUE(n1_->WaitForTrackerLog("High availability leader elected")) << n1_->TrackerLog();
    n2_ = StartReadyNode({.node_id = "n2", .tracker_yaml = periods});
    ASSERT_NE(n2_, nullptr);
    ASSERT_TRUE(n2_->WaitForTrackerLog("Toggle leader triggered with self leader = false"))
        << n2_->TrackerLog();
  }

  virtual int ReportPeriodMillis() const { return 500; }

  std::string TokenFor(const std::string& url) const {
    auto minted = fixture_->platform().MintToken(
        {{"claims", {{"sub", "peer/" + url}, {"aud", {"tvmove@*"}}}}, {"expires_in", 3600}});
    EXPECT_TRUE(minted) << minted.error().message();
    return minted ? (*minted)["token"].get<std::string>() : "";
  }
  std::unique_ptr<grpc::ClientContext> Call(const std::string& url) const {
    auto call = std::make_unique<grpc::ClientContext>();
    call->set_deadline(std::chrono::system_clock::now() + 30s);
    call->AddMetadata(std::string(p2p::common::protocols::kSystemAuthKey), TokenFor(url));
    call->AddMetadata(std::string(p2p::common::protocols::kUserAuthKey), "user-token");
    call->AddMetadata("x-caller-extra", "not forwarded");
    return call;
  }
  static std::unique_ptr<pb::PeerTrackingResource::Stub> Stub(const TrackerNode& node) {
    return pb::PeerTrackingResource::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(node.port()), grpc::InsecureChannelCredentials()));
  }
  grpc::Status RegisterOnce(const TrackerNode& node, const std::string& url) const {
    pb::RegisterPeerRequest req;
    req.set_client_url(url);
    req.set_version("1.2.3");
    pb::RegisterPeerResponse reply;
    return Stub(node)->RegisterPeer(Call(url).get(), req, &reply);
  }
  // Registers, waiting while the leader loads its peer configuration.
  grpc::Status Register(const TrackerNode& node, const std::string& url) const {
    grpc::Status status;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
      status = RegisterOnce(node, url);
      if (status.ok() || status.error_message() != "no peer config was found") break;
    }
    return status;
  }
  grpc::Status Heartbeat(const TrackerNode& node, const std::string& url) const {
    pb::PeerAvailableRequest req;
    req.set_peer_url(url);
    pb::PeerAvailableResponse reply;
    return Stub(node)->PeerAvailable(Call(url).get(), req, &reply);
  }
  FetchResponse GetPeers(const TrackerNode& node, std::string_view query,
                         std::vector<std::pair<std::string, std::string>> headers = {}) const {
    headers.emplace_back("Authorization", AdminBearer());
    auto reply = standins::testing::Fetch(
        {.url = node.process().base_url() + "/api/v3/p2p/tracker/peers" + std::string(query),
         .headers = headers,
         .timeout = 60s});
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : FetchResponse{};
  }
  std::string StoredLeader() const {
    auto record = fixture_->StoredRecord("leader_tracker");
    return record && record->is_object() ? record->value("node_id", "") : "";
  }
  // The journal's forwards of `surface` whose method or target ends with `suffix`.
  std::vector<json> Forwards(std::string_view surface, std::string_view suffix) const {
    std::vector<json> out;
    auto journal = fixture_->platform().Journal();
    EXPECT_TRUE(journal) << journal.error().message();
    if (!journal) return out;
    for (const json& e : *journal) {
      if (e.value("surface", "") != surface) continue;
      const std::string what = e.value(surface == "grpc-forward" ? "method" : "target", "");
      if (what.find(suffix) != std::string::npos) out.push_back(e);
    }
    return out;
  }
  static std::vector<std::string> ValuesOf(const json& entry, std::string_view field,
                                           std::string_view name) {
    std::vector<std::string> out;
    for (const json& h : entry.value(std::string(field), json::array())) {
      std::string n = h.value("name", "");
      for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (n == name) out.push_back(h.value("value", ""));
    }
    return out;
  }

  TrackerNode* n1_ = nullptr;
  TrackerNode* n2_ = nullptr;
};

TEST_F(ForwardingProcessTest, FollowerForwardsPeerTrackingAndRestAndReportsItself) {
  const std::string url = "10.2.0.1:8088";
  auto registered = Register(*n2_, url);
  ASSERT_TRUE(registered.ok()) << registered.error_message() << n2_->TrackerLog();
  EXPECT_EQ(CountIn(n1_->TrackerLog(), "Registered a new peer " + url), 1) << n1_->TrackerLog();
  EXPECT_EQ(CountIn(n2_->TrackerLog(), "Registered a new peer"), 0) << n2_->TrackerLog();

  // At the router: the two tokens and the leader's route-to key, nothing else of the caller's.
  auto calls =
      Forwards("grpc-forward", "/com.tarvos.p2p.v1.tracker.PeerTrackingResource/RegisterPeer");
  ASSERT_FALSE(calls.empty());
  const json& call = calls.back();
  EXPECT_EQ(call.value("route_to", ""), "n1") << call.dump();
  EXPECT_EQ(ValuesOf(call, "metadata", "system-auth").size(), 1u) << call.dump();
  EXPECT_EQ(ValuesOf(call, "metadata", "user-auth"), std::vector<std::string>{"user-token"});
  EXPECT_EQ(ValuesOf(call, "metadata", "x-tarvos-route-to"), std::vector<std::string>{"n1"});
  EXPECT_TRUE(ValuesOf(call, "metadata", "x-caller-extra").empty()) << call.dump();
  EXPECT_FALSE(call.value("deadline_ms", json()).is_null()) << call.dump();

  // The leader's refusal reaches the peer as the leader gave it; nobody is reported.
  auto refused = Heartbeat(*n2_, "10.2.0.9:8088");
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused.error_message(), "peer isn't recognized");

  // REST: n1's answer, routed by n1's id whatever the caller named.
  auto onLeader = GetPeers(*n1_, "?alive_only=true");
  auto viaFollower = GetPeers(*n2_, "?alive_only=true", {{"X-Tarvos-Route-To", "n2"}});
  EXPECT_EQ(viaFollower.status, 200) << viaFollower.body;
  EXPECT_EQ(viaFollower.body, onLeader.body);
  EXPECT_NE(viaFollower.body.find(url), std::string::npos) << viaFollower.body;
  auto requests = Forwards("http-forward", "/ferrant/api/v3/p2p/tracker/peers?alive_only=true");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().value("route_to", ""), "n1") << requests.back().dump();
  EXPECT_EQ(ValuesOf(requests.back(), "headers", "x-tarvos-route-to"),
            std::vector<std::string>{"n1"});

  // The router's own refusals: 403 and 500 are one internal error each without a report.
  for (int status : {403, 500}) {
    ASSERT_TRUE(fixture_->platform().AddFault(
        {{"forward_to", "n1"}, {"protocol", "http"}, {"status", status}, {"count", 1}}));
    auto reply = GetPeers(*n2_, "");
    EXPECT_EQ(reply.status, 500) << status << reply.body;
  }

  // n2 reports itself to n1 as a tracker node.
  EXPECT_TRUE(n1_->WaitForTrackerLog(
      "Create new metadata for tracker peer: " + n2_->self_address() + ", n2",
      std::chrono::seconds(20)))
      << n1_->TrackerLog();
  EXPECT_EQ(CountIn(n2_->TrackerLog(), kFollowerReports), 0) << n2_->TrackerLog();
  EXPECT_EQ(StoredLeader(), "n1");

  // A first request on n1 for a file that Depotry holds offers both nodes as sources.
  const std::string path = "libs/app/cluster.bin";
  ASSERT_TRUE(fixture_->depotry().PutBlob(path, std::string(1048576 + 7, 'c')));
  auto download = fixture_->depotry().DownloadToken(path);
  ASSERT_TRUE(download) << download.error().message();
  p2p::tracker::handler::testing::FakePeer peer(
      url, TokenFor(url),
      grpc::CreateChannel("127.0.0.1:" + std::to_string(n1_->port()),
                          grpc::InsecureChannelCredentials()));
  pb::GetPeersInfoResponse info;
  auto offered = peer.PeersInfo(&info, path, *download);
  ASSERT_TRUE(offered.ok()) << offered.error_message();
  std::vector<std::string> trackers;
  for (const auto& p : info.peers()) {
    EXPECT_EQ(p.peer_type(), pb::PeerInfo::TRACKER) << p.DebugString();
    trackers.push_back(p.peer_id());
  }
  std::vector<std::string> nodes = {n1_->self_address() + "@n1", n2_->self_address() + "@n2"};
  std::sort(trackers.begin(), trackers.end());
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(trackers, nodes);
}

// The follower's self-report stays out of the way: only the forwarded call meets the leader's
// failure.
class ForwardingWithoutReportsProcessTest : public ForwardingProcessTest {
 protected:
  int ReportPeriodMillis() const override { return 600000; }
};

TEST_F(ForwardingWithoutReportsProcessTest, UnavailableLeaderAtTheRouterIsReplacedOnce) {
  ASSERT_TRUE(fixture_->platform().AddFault(
      {{"forward_to", "n1"}, {"protocol", "grpc"}, {"code", "UNAVAILABLE"}, {"count", "always"}}));
  const auto started = std::chrono::steady_clock::now();
  auto status = RegisterOnce(*n2_, "10.2.0.2:8088");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);  // the pause between the attempts
  EXPECT_TRUE(Within(20s, [&] { return StoredLeader() == "n2"; })) << n2_->TrackerLog();
  EXPECT_TRUE(n2_->WaitForTrackerLog(kFollowerLeads)) << n2_->TrackerLog();
  EXPECT_EQ(CountIn(n2_->TrackerLog(), kFollowerReports), 1) << n2_->TrackerLog();
}

TEST_F(ForwardingProcessTest, RouterThatCannotDeliverRestIsReportedAndTheJoinKeyStaysLocal) {
  ASSERT_TRUE(fixture_->platform().AddFault(
      {{"forward_to", "n1"}, {"protocol", "http"}, {"status", 503}, {"count", 1}}));
  auto reply = GetPeers(*n2_, "");
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_TRUE(n2_->WaitForTrackerLog(kFollowerReports)) << n2_->TrackerLog();
  EXPECT_TRUE(Within(20s, [&] { return StoredLeader() == "n2"; }));
  EXPECT_EQ(CountIn(n2_->TrackerLog(), kFollowerReports), 1) << n2_->TrackerLog();

  // The join-key route is answered by the node that receives it, leader or not.
  ASSERT_EQ(::kill(n1_->process().pid(), SIGSTOP), 0);
  auto join = Get(*n2_, "/api/v3/p2p/tracker/join", AdminBearer());
  EXPECT_EQ(join.status, 200) << join.body;
  ::kill(n1_->process().pid(), SIGCONT);
}

TEST_F(ForwardingWithoutReportsProcessTest, KilledLeaderIsReplacedAndPeersRegisterAgain) {
  const std::string before = "10.2.0.3:8088";
  ASSERT_TRUE(Register(*n2_, before).ok());
  ASSERT_EQ(::kill(n1_->process().pid(), SIGKILL), 0);

  auto heartbeat = Heartbeat(*n2_, before);
  EXPECT_EQ(heartbeat.error_code(), grpc::StatusCode::UNAVAILABLE) << heartbeat.error_message();
  EXPECT_TRUE(Within(20s, [&] { return StoredLeader() == "n2"; })) << n2_->TrackerLog();
  EXPECT_TRUE(n2_->WaitForTrackerLog(kFollowerLeads)) << n2_->TrackerLog();

  auto again = Register(*n2_, "10.2.0.4:8088");
  EXPECT_TRUE(again.ok()) << again.error_message() << n2_->TrackerLog();
  auto stale = Heartbeat(*n2_, before);
  EXPECT_EQ(stale.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(stale.error_message(), "peer isn't recognized");
}

TEST_F(ForwardingProcessTest, HungLeaderDoesNotHoldTheSwitchBeyondOneReport) {
  // n2 reports every 500 ms; with n1 stopped a report hangs until its deadline.
  ASSERT_TRUE(n1_->WaitForTrackerLog(
      "Create new metadata for tracker peer: " + n2_->self_address() + ", n2",
      std::chrono::seconds(20)));
  ASSERT_EQ(::kill(n1_->process().pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(fixture_->SeedRecord("leader_tracker",
                                   {{"address", n2_->self_address()}, {"node_id", "n2"}}, 100));
  // Any forwarded call notices the new record and switches.
  (void)RegisterOnce(*n2_, "10.2.0.5:8088");
  EXPECT_TRUE(n2_->WaitForTrackerLog(kFollowerLeads, std::chrono::seconds(5))) << n2_->TrackerLog();
  ::kill(n1_->process().pid(), SIGCONT);
}

}  // namespace
}  // namespace p2p::tracker::application
