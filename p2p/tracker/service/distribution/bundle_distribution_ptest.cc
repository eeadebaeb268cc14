// Release bundles through the tracker hosted by ferrant: an administrator announces a signed
// bundle for a group, the tracker asks depotry-sim for a download token per file with its own
// administrator token, a peer of the group gets the bundle in its heartbeat reply, and its file
// reports move the state that the peer list, the group statistics and the bundle tree show.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/crypto/primitives.h"
#include "p2p/tracker/handler/fake_peer_testutil.h"
#include "standins/testing/openpgp_keys.h"
#include "standins/testing/tracker_process_test.h"

namespace p2p::tracker::service::distribution {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
using nlohmann::json;
using p2p::tracker::handler::testing::FakePeer;
using standins::testing::FetchRequest;
using standins::testing::FetchResponse;
using standins::testing::OpenPgpKey;
using standins::testing::TrackerNode;
using namespace std::chrono_literals;

constexpr std::string_view kApi = "/api/v3/p2p/tracker";

class BundleDistributionProcessTest : public standins::testing::TrackerProcessTest {
 protected:
  void SetUp() override {
    TrackerProcessTest::SetUp();
    if (HasFatalFailure()) return;
    node_ = StartReadyNode();
    ASSERT_NE(node_, nullptr);
    ASSERT_TRUE(node_->WaitForTrackerLog("High availability leader elected"))
        << node_->TrackerLog();
  }

  FetchResponse Send(std::string_view method, std::string_view path, std::string body = "") const {
    FetchRequest request{.method = std::string(method),
                         .url = node_->process().base_url() + std::string(kApi) + std::string(path),
                         .headers = {{"Authorization", AdminBearer()}},
                         .body = std::move(body),
                         .timeout = 30s};
    auto reply = standins::testing::Fetch(request);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : FetchResponse{};
  }

  // Publishes a managed configuration whose release-bundle key "k1" is the RSA fixture.
  void ConfigureKeys() const {
    const std::string yaml =
        "p2p:\n  peer:\n    releaseBundleKeys:\n      k1: " + OpenPgpKey::Rsa2048().KeyMapValue() +
        "\n";
    FetchResponse saved;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
      saved = Send("POST", "/peers/configuration", yaml);
      if (saved.status == 200) break;
    }
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  std::string BundleBody(const OpenPgpKey& key, std::string_view alg) const {
    nlohmann::ordered_json payload = {{"name", "rb"},
                                      {"version", "1"},
                                      {"artifacts",
                                       {{{"repo_path", "libs/a.bin"}, {"checksum", "c1"}},
                                        {{"repo_path", "libs/b.bin"}, {"checksum", "c2"}}}}};
    auto token = key.Sign("k1", alg, payload);
    EXPECT_TRUE(token) << token.error().message();
    return json{{"release_bundle_signature", token ? *token : ""}, {"group_ids", {"g1"}}}.dump();
  }

  FakePeer Peer(const std::string& url) const {
    auto minted = fixture_->platform().MintToken(
        {{"claims", {{"sub", "peer/" + url}, {"aud", {"tvmove@*"}}}}, {"expires_in", 3600}});
    EXPECT_TRUE(minted) << minted.error().message();
    return FakePeer(url, minted ? (*minted)["token"].get<std::string>() : "",
                    grpc::CreateChannel("127.0.0.1:" + std::to_string(node_->port()),
                                        grpc::InsecureChannelCredentials()));
  }

  int StateOf(const std::string& url) const {
    auto reply = Send("GET", "/peers?bundle_id=rb:1");
    EXPECT_EQ(reply.status, 200) << reply.body;
    const json body = json::parse(reply.body, nullptr, false);
    for (const auto& p : body["peers"]) {
      if (p["id"] == url) return p["state"].get<int>();
    }
    ADD_FAILURE() << reply.body;
    return -1;
  }

  TrackerNode* node_ = nullptr;
};

TEST_F(BundleDistributionProcessTest, SignedBundleReachesAPeerOfItsGroup) {
  auto fresh = Send("POST", "/distributionStatus");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, "null");
  EXPECT_EQ(Send("GET", "/bundles/groups/g1").body, R"({"bundles":[]})");
  ConfigureKeys();
  ASSERT_FALSE(HasFatalFailure());

  // Another key under the same id: refused.
  auto forged = Send("POST", "/bundle", BundleBody(OpenPgpKey::EcdsaP256(), "ES256"));
  EXPECT_EQ(forged.status, 403) << forged.body;
  // A body that is not JSON, and one past 16 MiB whose JSON would be fine: 400.
  EXPECT_EQ(Send("POST", "/bundle", "not json").status, 400);
  std::string huge = BundleBody(OpenPgpKey::Rsa2048(), "RS256");
  huge.append((size_t{16} << 20) + 1 - huge.size() + 1, ' ');
  auto tooLong = Send("POST", "/bundle/delete", huge);
  EXPECT_EQ(tooLong.status, 400) << tooLong.body.substr(0, 300);

  ASSERT_TRUE(fixture_->depotry().Reset());
  auto announced = Send("POST", "/bundle", BundleBody(OpenPgpKey::Rsa2048(), "RS256"));
  ASSERT_EQ(announced.status, 200) << announced.body << node_->TrackerLog();
  EXPECT_TRUE(announced.body.empty());
  // Two token requests, each with an administrator token for any Depotry.
  auto journal = fixture_->depotry().Journal();
  ASSERT_TRUE(journal) << journal.error().message();
  int tokenRequests = 0;
  for (const auto& entry : *journal) {
    if (entry["route"] != "token_path") continue;
    ++tokenRequests;
    EXPECT_EQ(entry["status"], 200) << entry.dump();
    std::string bearer;
    for (const auto& h : entry["headers"]) {
      if (h["name"] == "Authorization") bearer = h["value"];
    }
    ASSERT_TRUE(bearer.starts_with("Bearer ")) << bearer;
    const std::string jwt = bearer.substr(7);
    const auto dot = jwt.find('.');
    auto claims = commons::crypto::primitives::Base64UrlDecode(
        jwt.substr(dot + 1, jwt.find('.', dot + 1) - dot - 1), false);
    ASSERT_TRUE(claims);
    EXPECT_NE(claims->find("tvdep@*"), std::string::npos) << *claims;
  }
  EXPECT_EQ(tokenRequests, 2);

  FakePeer peer = Peer("10.9.0.1:8088");
  pb::RegisterPeerResponse reg;
  grpc::Status st;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    reg.Clear();
    st = peer.Register(&reg, {}, "g1", "default-group");
    if (st.ok()) break;
  }
  ASSERT_TRUE(st.ok()) << st.error_message();
  pb::PeerAvailableResponse beat;
  ASSERT_TRUE(peer.Heartbeat(&beat, reg.peer_config().revision()).ok());
  ASSERT_EQ(beat.opaque_release_bundles_size(), 1);
  const auto& rb = beat.opaque_release_bundles(0);
  EXPECT_EQ(rb.id(), "rb:1");
  EXPECT_EQ(rb.action(), 1);
  EXPECT_EQ(rb.file_download_tokens_size(), 2);
  for (const auto& t : rb.file_download_tokens()) EXPECT_FALSE(t.empty());
  EXPECT_EQ(StateOf(peer.url()), 1);

  ASSERT_TRUE(peer.File("libs/a.bin", "\x01", 10).ok());
  EXPECT_EQ(StateOf(peer.url()), 2);
  ASSERT_TRUE(peer.File("libs/b.bin", "\x01", 10).ok());
  EXPECT_EQ(StateOf(peer.url()), 3);

  auto stats = Send("GET", "/bundles/groups/g1");
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(json::parse(stats.body),
            json::parse(R"({"bundles":[{"release_bundle_name":"rb","release_bundle_version":"1",)"
                        R"("distribution_targets":1,"distribution_finished":1,)"
                        R"("distribution_failed":0,"distribution_in_progress":0,)"
                        R"("distribution_served":0}]})"));
  auto tree = Send("GET", "/bundles/versions/rb/1");
  ASSERT_EQ(tree.status, 200);
  auto treeJson = json::parse(tree.body);
  ASSERT_EQ(treeJson["children"].size(), 1u) << tree.body;
  EXPECT_EQ(treeJson["children"][0]["group_id"], "g1");
  EXPECT_EQ(treeJson["children"][0]["distribution_status"]["distribution_finished"], 1);
  EXPECT_EQ(treeJson["children"][0]["children"], json::array());
  auto groups = Send("GET", "/groups");
  ASSERT_EQ(groups.status, 200);
  auto groupsJson = json::parse(groups.body);
  EXPECT_EQ(groupsJson["peers_total"], 1);
  EXPECT_EQ(groupsJson["children"][0]["peers_total"], 1);
  // Every known peer's group makes a bundle relevant, also to a group without peers.
  EXPECT_EQ(
      json::parse(Send("GET", "/bundles/groups/nobody").body)["bundles"][0]["distribution_targets"],
      0);

  auto status = Send("POST", "/distributionStatus");
  ASSERT_EQ(status.status, 200);
  auto records = json::parse(status.body);
  ASSERT_EQ(records.size(), 1u) << status.body;
  EXPECT_EQ(records[0]["PeerUrl"], peer.url());
  EXPECT_EQ(records[0]["Statuses"][0]["State"], 3);
  EXPECT_EQ(records[0]["Statuses"][0]["BundleDescriptor"]["Id"], "rb:1");
  EXPECT_EQ(records[0]["Statuses"][0]["BundleDescriptor"]["BundleFiles"][1]["repo_path"],
            "libs/b.bin");
}

}  // namespace
}  // namespace p2p::tracker::service::distribution
