// A three-node tracker cluster end to end under faults: three ferrant nodes behind platform-sim's
// routers with depotry-sim, driven by fake peers and an administrator, one fixture for the whole
// suite. The steps build on each other and run in order; a step that cannot start after an
// earlier failure is skipped. Every call has a deadline, and only the calls a fault aims at may
// reach it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "p2p/common/pieces/piece.h"
#include "p2p/common/protocols/call_metadata.h"
#include "p2p/common/protocols/report_usage.grpc.pb.h"
#include "p2p/tracker/application/cluster_testutil.h"
#include "p2p/tracker/handler/fake_peer_testutil.h"
#include "standins/testing/http_fetch.h"
#include "standins/testing/tracker_fixture.h"

namespace p2p::tracker::application {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
using nlohmann::json;
using p2p::tracker::application::testing::CountIn;
using p2p::tracker::application::testing::Within;
using p2p::tracker::handler::testing::FakePeer;
using standins::testing::FetchResponse;
using standins::testing::TrackerFixture;
using standins::testing::TrackerNode;
using namespace std::chrono_literals;

constexpr std::string_view kLeads = "Toggle leader triggered with self leader = true";
constexpr std::string_view kFollows = "Toggle leader triggered with self leader = false";
constexpr std::string_view kReplacing = "Leader failed to respond, trying to replace it";
constexpr std::string_view kPeersPath = "/api/v3/p2p/tracker/peers";
constexpr std::string_view kDepotryFile = "libs/cluster/app-1.0.bin";
constexpr int64_t kDepotryFileSize = 2 * 1048576 + 11;

// A fake peer and the node it talks to.
struct ClusterPeer {
  std::string node;
  std::unique_ptr<FakePeer> peer;
  int64_t revision = 0;
};

class TrackerClusterSuite : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    if (fixture_) fixture_->KeepHomes(::testing::UnitTest::GetInstance()->failed_test_count() > 0);
    peers_.clear();
    fixture_.reset();  // stops every node, then the sims, by pid
  }
  void SetUp() override {
    if (!started_ && !starting_) GTEST_SKIP() << "the cluster did not start";
  }
  void TearDown() override {
    if (HasFailure() && fixture_) {
      for (auto& [id, node] : nodes_) {
        std::cerr << "---- tracker log of " << id << "\n" << node->TrackerLog() << "\n";
      }
    }
  }

  static TrackerNode& Node(const std::string& id) { return *nodes_.at(id); }
  static std::string StoredLeader() {
    auto record = fixture_->StoredRecord("leader_tracker");
    return record && record->is_object() ? record->value("node_id", "") : "";
  }
  // A channel to the node's main listener: TLS with the access service's CA, or plain.
  static std::shared_ptr<grpc::Channel> Channel(const TrackerNode& node) {
    if (node.options().force_insecure_server) {
      return grpc::CreateChannel("127.0.0.1:" + std::to_string(node.port()),
                                 grpc::InsecureChannelCredentials());
    }
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ca_;
    return grpc::CreateChannel("localhost:" + std::to_string(node.port()), grpc::SslCredentials(tls));
  }
  // The channel of an address the tracker offers ("localhost:<main port>").
  static std::shared_ptr<grpc::Channel> ChannelTo(const std::string& address) {
    for (auto& [id, node] : nodes_) {
      if (node->self_address() == address) return Channel(*node);
    }
    return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  }
  static FetchResponse Rest(const TrackerNode& node, std::string_view method,
                            std::string_view path) {
    auto reply = standins::testing::Fetch({.method = std::string(method),
                                           .url = node.process().base_url() + std::string(path),
                                           .headers = {{"Authorization", "Bearer " + admin_}},
                                           .timeout = 30s});
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : FetchResponse{};
  }
  static int ForwardsOf(std::string_view surface, std::string_view suffix) {
    auto journal = fixture_->platform().Journal();
    EXPECT_TRUE(journal) << journal.error().message();
    int n = 0;
    if (!journal) return n;
    for (const json& e : *journal) {
      if (e.value("surface", "") != surface) continue;
      const std::string what = e.value(surface == "grpc-forward" ? "method" : "target", "");
      if (what.find(suffix) != std::string::npos) ++n;
    }
    return n;
  }
  // Registers, waiting while a new leader loads its peer configuration.
  static grpc::Status Register(ClusterPeer& p) {
    grpc::Status status;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
      pb::RegisterPeerResponse reply;
      status = p.peer->Register(&reply);
      if (status.ok()) p.revision = reply.peer_config().revision();
      if (status.ok() || status.error_message() != "no peer config was found") break;
    }
    return status;
  }
  static grpc::Status Heartbeat(ClusterPeer& p, pb::PeerAvailableResponse* reply = nullptr) {
    pb::PeerAvailableResponse ignored;
    return p.peer->Heartbeat(reply ? reply : &ignored, p.revision);
  }
  // A download of `additional` bytes reported by the peer to the node it talks to.
  static grpc::Status ReportUsage(const ClusterPeer& p, int64_t additional) {
    auto stub = pb::UsageResource::NewStub(Channel(Node(p.node)));
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 30s);
    call.AddMetadata(std::string(p2p::common::protocols::kSystemAuthKey), p.peer->token());
    pb::ReportUsageRequest req;
    req.set_path(std::string(kDepotryFile));
    req.set_downloaded_size(additional);
    req.set_additional_size(additional);
    req.set_client_address("10.9.9.9");
    req.set_peer_address(p.peer->url());
    req.set_download_id("cluster-" + p.node);
    req.set_action(pb::ReportUsageRequest::DOWNLOAD);
    pb::ReportUsageResponse reply;
    return stub->ReportUsage(&call, req, &reply);
  }
  static int64_t StoredTrafficTotal() {
    auto record = fixture_->StoredRecord("p2p-traffic");
    if (!record || !record->is_object()) return -1;
    return record->value("Total", int64_t{-1});
  }
  // The call-home reports Depotry has received.
  static int CallHomeReports() {
    auto journal = fixture_->depotry().Journal();
    EXPECT_TRUE(journal) << journal.error().message();
    int n = 0;
    if (!journal) return n;
    for (const json& e : *journal) n += e.value("route", "") == "usage" ? 1 : 0;
    return n;
  }
  static constexpr std::string_view kCallHomeJob = "Added cron job CallHome";

  // No call of the suite may run into its deadline unless a fault aims at it.
  static void ExpectAnswered(const grpc::Status& status, std::string_view what) {
    EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << what;
  }

  static inline std::unique_ptr<TrackerFixture> fixture_;
  static inline std::map<std::string, TrackerNode*> nodes_;
  static inline std::vector<ClusterPeer> peers_;
  static inline std::string admin_;
  static inline std::string ca_;
  static inline std::string joinKey_;
  static inline bool started_ = false;
  static inline bool starting_ = true;  // only the first step runs before the cluster is up
};

TEST_F(TrackerClusterSuite, LeaderStartsOnAnEmptyStoreAndTwoFollowersJoin) {
  starting_ = false;
  auto fixture = TrackerFixture::Start({.nodes = {"n1", "n2", "n3"}});
  ASSERT_TRUE(fixture) << fixture.error().message();
  fixture_ = std::move(*fixture);
  auto admin = fixture_->AdminToken();
  ASSERT_TRUE(admin) << admin.error().message();
  admin_ = *admin;
  auto ca = fixture_->CaPem();
  ASSERT_TRUE(ca) << ca.error().message();
  ca_ = *ca;
  ASSERT_TRUE(fixture_->StoredRecord("leader_tracker").value_or(json()).is_null());

  const std::string periods =
      "reportTrackerAvailablePeriodMillis: 500\n"
      "minimumPeerUnavailableLeewayMillis: 3000\n"
      "PeerConfigLoadRetriesInitialDelay: 100ms\n"
      "callHomeCronExpression: \"* * * * *\"\n";
  for (const char* id : {"n1", "n2", "n3"}) {
    const bool first = std::string_view(id) == "n1";
    auto node = fixture_->StartNode(
        {.node_id = id, .force_insecure_server = !first, .tracker_yaml = periods});
    ASSERT_TRUE(node) << node.error().message();
    nodes_[id] = *node;
    auto ready = (*node)->process().WaitReady();
    ASSERT_TRUE(ready) << ready.error().message() << (*node)->TrackerLog();
    ASSERT_TRUE((*node)->WaitForTrackerLog(first ? kLeads : kFollows)) << (*node)->TrackerLog();
  }
  EXPECT_EQ(StoredLeader(), "n1");
  auto key = fixture_->StoredRecord("p2p_join_key");
  ASSERT_TRUE(key && key->is_object()) << (key ? key->dump() : key.error().message());
  EXPECT_EQ(key->value("key", "").size(), 32u) << key->dump();
  started_ = true;
}

TEST_F(TrackerClusterSuite, PeersJoinAndRegisterOnEveryNode) {
  // The join key as an administrator reads it from any node (answered locally).
  auto join = Rest(Node("n3"), "GET", "/api/v3/p2p/tracker/join");
  ASSERT_EQ(join.status, 200) << join.body;
  joinKey_ = json::parse(join.body, nullptr, false).value("join_key", "");
  ASSERT_FALSE(joinKey_.empty()) << join.body;
  EXPECT_EQ(ForwardsOf("http-forward", "/tracker/join"), 0);

  int port = 8088;
  for (const char* id : {"n1", "n2", "n3", "n2", "n3"}) {
    auto channel = Channel(Node(id));
    std::string ip;
    auto found = p2p::tracker::handler::testing::FindIp(channel, &ip);
    ASSERT_TRUE(found.ok()) << id << ": " << found.error_message();
    ASSERT_FALSE(ip.empty());
    // Every fake peer runs on this machine: a port of its own tells them apart.
    const std::string address = ip + ":" + std::to_string(port++);
    auto joinToken = p2p::tracker::handler::testing::JoinToken(joinKey_, address);
    ASSERT_TRUE(joinToken) << joinToken.error().message();
    std::string systemToken;
    auto joined = p2p::tracker::handler::testing::Join(channel, *joinToken, &systemToken);
    ASSERT_TRUE(joined.ok()) << id << ": " << joined.error_message();
    ClusterPeer p{id, std::make_unique<FakePeer>(address, systemToken, channel)};
    p.peer->set_user_token("user-token");
    auto registered = Register(p);
    ASSERT_TRUE(registered.ok()) << id << ": " << registered.error_message();
    EXPECT_GT(p.revision, 0);
    peers_.push_back(std::move(p));
  }
  // Every registration landed on the leader.
  EXPECT_EQ(CountIn(Node("n1").TrackerLog(), "Registered a new peer"), 5) << Node("n1").TrackerLog();
  for (const char* id : {"n2", "n3"}) {
    EXPECT_EQ(CountIn(Node(id).TrackerLog(), "Registered a new peer"), 0) << Node(id).TrackerLog();
  }

  // Heartbeats with the current revision: no configuration, every peer listed.
  for (auto& p : peers_) {
    pb::PeerAvailableResponse reply;
    auto status = Heartbeat(p, &reply);
    ASSERT_TRUE(status.ok()) << p.node << ": " << status.error_message();
    EXPECT_FALSE(reply.has_peer_config());
    EXPECT_EQ(reply.peers_availability_size(), 5);
  }
}

TEST_F(TrackerClusterSuite, RestOnAFollowerIsForwardedForLeaderRoutesOnly) {
  auto onLeader = Rest(Node("n1"), "GET", std::string(kPeersPath) + "?alive_only=true");
  ASSERT_EQ(onLeader.status, 200) << onLeader.body;
  for (const char* id : {"n2", "n3"}) {
    const int before = ForwardsOf("http-forward", "/ferrant/api/v3/p2p/tracker/peers");
    auto reply = Rest(Node(id), "GET", std::string(kPeersPath) + "?alive_only=true");
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto peers = json::parse(reply.body, nullptr, false);
    EXPECT_EQ(peers.value("peers", json::array()).size(), 5u) << reply.body;
    EXPECT_EQ(ForwardsOf("http-forward", "/ferrant/api/v3/p2p/tracker/peers"), before + 1);
  }
  // The usage route answers on the node asked.
  auto usage = Rest(Node("n2"), "GET", "/api/v3/p2p/tracker/usage");
  EXPECT_EQ(usage.status, 200) << usage.body;
  EXPECT_EQ(ForwardsOf("http-forward", "/tracker/usage"), 0);
}

TEST_F(TrackerClusterSuite, UsageReportedOnTwoNodesReachesTheSharedTotals) {
  const int64_t before = std::max<int64_t>(StoredTrafficTotal(), 0);
  // peers_[0] talks to the leader, peers_[1] to a follower (forwarded).
  ASSERT_EQ(peers_[0].node, "n1");
  ASSERT_EQ(peers_[1].node, "n2");
  auto onLeader = ReportUsage(peers_[0], 100);
  EXPECT_TRUE(onLeader.ok()) << onLeader.error_message();
  auto onFollower = ReportUsage(peers_[1], 50);
  EXPECT_TRUE(onFollower.ok()) << onFollower.error_message();
  // Each node adds its own reports to the shared totals once a traffic period (30 s).
  EXPECT_TRUE(Within(45s, [&] { return StoredTrafficTotal() >= before + 150; }))
      << StoredTrafficTotal();
  EXPECT_EQ(StoredTrafficTotal(), before + 150);
  // Every node's usage route (local, not forwarded) reads the shared totals.
  for (const char* id : {"n1", "n2", "n3"}) {
    auto usage = Rest(Node(id), "GET", "/api/v3/p2p/tracker/usage");
    ASSERT_EQ(usage.status, 200) << id << ": " << usage.body;
    EXPECT_EQ(json::parse(usage.body, nullptr, false).value("download_size", int64_t{-1}),
              before + 150)
        << id << ": " << usage.body;
  }
}

TEST_F(TrackerClusterSuite, CallHomeReportArrivesFromTheLeaderOnly) {
  EXPECT_TRUE(Node("n1").WaitForTrackerLog(kCallHomeJob)) << Node("n1").TrackerLog();
  // The every-minute job sends at the next whole minute.
  EXPECT_TRUE(Within(75s, [] { return CallHomeReports() > 0; }));
  for (const char* id : {"n2", "n3"}) {
    EXPECT_EQ(CountIn(Node(id).TrackerLog(), kCallHomeJob), 0) << Node(id).TrackerLog();
  }
}

TEST_F(TrackerClusterSuite, FollowersAreOfferedForDepotryFilesAndEveryNodeServesAPiece) {
  for (const char* id : {"n2", "n3"}) {
    EXPECT_TRUE(Node("n1").WaitForTrackerLog(std::string("Create new metadata for tracker peer: ") +
                                                 Node(id).self_address() + ", " + id,
                                             20s))
        << Node("n1").TrackerLog();
  }
  const std::string content(kDepotryFileSize, 'd');
  ASSERT_TRUE(fixture_->depotry().PutBlob(kDepotryFile, content));
  auto download = fixture_->depotry().DownloadToken(kDepotryFile);
  ASSERT_TRUE(download) << download.error().message();

  // A first request through a follower: the leader's answer lists the three nodes.
  pb::GetPeersInfoResponse info;
  auto status = peers_[1].peer->PeersInfo(&info, std::string(kDepotryFile), *download);
  ASSERT_TRUE(status.ok()) << status.error_message();
  std::vector<std::string> offered;
  for (const auto& p : info.peers()) {
    EXPECT_EQ(p.peer_type(), pb::PeerInfo::TRACKER);
    offered.push_back(p.client_url());
  }
  std::sort(offered.begin(), offered.end());
  std::vector<std::string> expected;
  for (auto& [id, node] : nodes_) expected.push_back(node->self_address());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(offered, expected);
  EXPECT_EQ(info.size(), kDepotryFileSize);

  // Each offered node serves the second (last) piece from Depotry.
  for (const std::string& address : offered) {
    auto piece =
        p2p::tracker::handler::testing::FetchPiece(ChannelTo(address), std::string(kDepotryFile),
                                                   1, *download);
    ASSERT_TRUE(piece) << address << ": " << piece.error().message();
    const std::string lastPiece = content.substr(p2p::common::pieces::kPieceSize);
    EXPECT_EQ(piece->size(), lastPiece.size()) << address;
    EXPECT_TRUE(*piece == lastPiece) << address;
  }
}

TEST_F(TrackerClusterSuite, ExpiredSystemTokenIsRefusedOnEveryNode) {
  const int64_t past = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() -
                       60;
  const ClusterPeer& known = peers_[0];
  auto minted = fixture_->platform().MintToken(
      {{"claims", {{"sub", "peer/" + known.peer->url()}, {"aud", {"tvmove@*"}}, {"exp", past}}}});
  ASSERT_TRUE(minted) << minted.error().message();
  const std::string expired = (*minted)["token"].get<std::string>();
  for (auto& [id, node] : nodes_) {
    FakePeer stale(known.peer->url(), expired, Channel(*node));
    pb::PeerAvailableResponse reply;
    auto status = stale.Heartbeat(&reply, known.revision);
    EXPECT_FALSE(status.ok()) << id;
    ExpectAnswered(status, id);
  }
  // The peer's own token still works.
  EXPECT_TRUE(Heartbeat(peers_[0]).ok());
}

TEST_F(TrackerClusterSuite, DelayedForwardsEndAtTheirDeadlinesAndTheLeaderStays) {
  // Forwards to n1 are held beyond the callers' deadlines: the followers' self-reports (one
  // period) and a peer's call with a short deadline of its own. The count keeps the switch to a
  // few seconds of reports.
  ASSERT_TRUE(fixture_->platform().AddFault(
      {{"forward_to", "n1"}, {"protocol", "grpc"}, {"delay_ms", 4000}, {"count", 8}}));
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 1500ms);
  call.AddMetadata("system-auth", peers_[1].peer->token());
  pb::PeerAvailableRequest request;
  request.set_peer_url(peers_[1].peer->url());
  request.set_peer_config_revision(peers_[1].revision);
  pb::PeerAvailableResponse reply;
  auto status = pb::PeerTrackingResource::NewStub(Channel(Node("n2")))
                    ->PeerAvailable(&call, request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();

  // Once the switch is spent everything answers again, and nobody was replaced.
  EXPECT_TRUE(Within(30s, [&] { return Heartbeat(peers_[1]).ok() && Heartbeat(peers_[2]).ok(); }));
  for (const char* id : {"n2", "n3"}) {
    EXPECT_EQ(CountIn(Node(id).TrackerLog(), kReplacing), 0) << Node(id).TrackerLog();
  }
  EXPECT_EQ(StoredLeader(), "n1");
}

TEST_F(TrackerClusterSuite, StoppedFollowerLeavesTheOthersAnswering) {
  TrackerNode& n3 = Node("n3");
  ASSERT_EQ(::kill(n3.process().pid(), SIGSTOP), 0);
  for (size_t i : {0u, 1u, 3u}) {  // the peers of n1 and n2
    auto status = Heartbeat(peers_[i]);
    EXPECT_TRUE(status.ok()) << peers_[i].node << ": " << status.error_message();
  }
  auto reply = Rest(Node("n2"), "GET", kPeersPath);
  EXPECT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(::kill(n3.process().pid(), SIGCONT), 0);
  // n3 answers again once it runs.
  auto status = Heartbeat(peers_[2]);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(StoredLeader(), "n1");
}

TEST_F(TrackerClusterSuite, StoreRefusingWritesLeavesReportsHeartbeatsAndRestAnswering) {
  ASSERT_TRUE(fixture_->platform().AddFault(
      {{"grpc_method", "/com.tarvos.access.v1.config.PlatformConfigResource/SetConfig"},
       {"code", "UNAVAILABLE"},
       {"count", 5}}));
  for (auto& p : peers_) {
    auto status = Heartbeat(p);
    EXPECT_TRUE(status.ok()) << p.node << ": " << status.error_message();
    ExpectAnswered(p.peer->Piece("repo/store-down.bin", 0), p.node);
  }
  for (auto& [id, node] : nodes_) {
    auto reply = Rest(*node, "GET", kPeersPath);
    EXPECT_EQ(reply.status, 200) << id << ": " << reply.body;
  }
  EXPECT_EQ(StoredLeader(), "n1");
}

TEST_F(TrackerClusterSuite, KilledLeaderIsReplacedOnceAndPeersRegisterAgain) {
  const int n2Follows = CountIn(Node("n2").TrackerLog(), kFollows);
  const int n3Follows = CountIn(Node("n3").TrackerLog(), kFollows);
  ASSERT_EQ(::kill(Node("n1").process().pid(), SIGKILL), 0);

  // A forwarded call through n2 meets the dead leader: UNAVAILABLE after its two attempts, unless
  // a self-report found the leader gone first and the leadership has already moved.
  auto first = Heartbeat(peers_[1]);
  EXPECT_FALSE(first.ok());
  EXPECT_TRUE(first.error_code() == grpc::StatusCode::UNAVAILABLE ||
              first.error_message() == "peer isn't recognized")
      << first.error_code() << " " << first.error_message();

  // Both followers may have found the leader gone; the store takes one of them.
  std::string leader;
  ASSERT_TRUE(Within(20s, [&] {
    leader = StoredLeader();
    return leader == "n2" || leader == "n3";
  })) << Node("n2").TrackerLog()
      << Node("n3").TrackerLog();
  const std::string follower = leader == "n2" ? "n3" : "n2";
  EXPECT_TRUE(Node(leader).WaitForTrackerLog(kLeads, 10s)) << Node(leader).TrackerLog();

  // The other follows it, at the latest on its next forwarded call (the stale-leader path).
  ClusterPeer& viaFollower = peers_[follower == "n2" ? 1 : 2];
  ExpectAnswered(Heartbeat(viaFollower), follower);
  const int followsBefore = follower == "n2" ? n2Follows : n3Follows;
  EXPECT_TRUE(Within(10s, [&] {
    return CountIn(Node(follower).TrackerLog(), kFollows) > followsBefore;
  })) << Node(follower).TrackerLog();
  EXPECT_EQ(CountIn(Node(follower).TrackerLog(), kLeads), 0) << Node(follower).TrackerLog();

  // The new leader knows none of the peers: each registers again (n1's through the follower)
  // and gets heartbeat replies from it.
  for (auto& p : peers_) {
    if (p.node == "n1") {
      p.node = follower;
      p.peer = std::make_unique<FakePeer>(p.peer->url(), p.peer->token(), Channel(Node(follower)));
    }
    auto stale = Heartbeat(p);
    ExpectAnswered(stale, p.node);
    if (!stale.ok()) {
      EXPECT_EQ(stale.error_message(), "peer isn't recognized") << p.node;
      auto again = Register(p);
      ASSERT_TRUE(again.ok()) << p.node << ": " << again.error_message();
    }
  }
  for (auto& p : peers_) {
    pb::PeerAvailableResponse reply;
    auto status = Heartbeat(p, &reply);
    EXPECT_TRUE(status.ok()) << p.node << ": " << status.error_message();
    // The reply lists the peers seen within the leeway, this one among them.
    bool listed = false;
    for (const auto& a : reply.peers_availability()) listed |= a.peer_url() == p.peer->url();
    EXPECT_TRUE(listed) << p.node << ": " << reply.ShortDebugString();
  }
  EXPECT_EQ(CountIn(Node(leader).TrackerLog(), "Registered a new peer"), 5)
      << Node(leader).TrackerLog();
  EXPECT_EQ(StoredLeader(), leader);

  // The new leader runs call-home (the dead one cannot): a report arrives within a minute.
  EXPECT_TRUE(Node(leader).WaitForTrackerLog(kCallHomeJob, 10s))
      << Node(leader).TrackerLog();
  EXPECT_EQ(CountIn(Node(follower).TrackerLog(), kCallHomeJob), 0) << Node(follower).TrackerLog();
  const int reports = CallHomeReports();
  EXPECT_TRUE(Within(75s, [&] { return CallHomeReports() > reports; }));
}

}  // namespace
}  // namespace p2p::tracker::application
