// The managed peer configuration of a tracker hosted by ferrant, against depotry-sim and
// platform-sim: what a new leader publishes, the REST routes that read and replace it, the import
// of a bootstrap file with its backup, and what a follower does with its own bootstrap file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/crypto/primitives.h"
#include "p2p/common/config/client_config.h"
#include "standins/testing/tracker_process_test.h"

namespace p2p::tracker::client::config {
namespace {

namespace cc = p2p::common::config;
namespace fs = std::filesystem;
using nlohmann::json;
using standins::testing::FetchRequest;
using standins::testing::FetchResponse;
using standins::testing::TrackerNode;
using namespace std::chrono_literals;

constexpr std::string_view kRoute = "/api/v3/p2p/tracker/peers/configuration";
constexpr std::string_view kImportFile = "var/etc/p2p/peer/peer.config.import.yaml";
constexpr std::string_view kPublished = "Updated and saved peer configuration of revision ";

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file names in the node's peer configuration folder.
std::vector<std::string> PeerFolder(const TrackerNode& node) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(node.process().home() / "var/etc/p2p/peer", ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool HasBootstrapName(const std::vector<std::string>& names) {
  static const std::regex pattern(R"(peer\.config\.bootstrap\.\d{13}\.yaml)");
  for (const auto& n : names) {
    if (std::regex_match(n, pattern)) return true;
  }
  return false;
}

class PeerConfigProcessTest : public standins::testing::TrackerProcessTest {
 protected:
  FetchResponse Send(const TrackerNode& node, std::string_view method, std::string_view path,
                     std::string body = "", std::string contentType = "") const {
    FetchRequest request{.method = std::string(method),
                         .url = node.process().base_url() + std::string(path),
                         .headers = {{"Authorization", AdminBearer()}},
                         .body = std::move(body),
                         .timeout = 30s};
    if (!contentType.empty()) request.headers.emplace_back("Content-Type", contentType);
    auto reply = standins::testing::Fetch(request);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : FetchResponse{};
  }

  // The published document as GET meta answers it.
  std::optional<cc::ClientConfigMetaImpl> Meta(const TrackerNode& node) const {
    auto reply = Send(node, "GET", std::string(kRoute) + "/meta");
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return std::nullopt;
    EXPECT_EQ(reply.Header("Content-Type").value_or(""), "application/x-yaml; charset=utf-8");
    auto doc = cc::ClientConfigMetaFromYaml(reply.body);
    EXPECT_TRUE(doc) << reply.body;
    return doc ? std::optional(*doc) : std::nullopt;
  }

  // The stored record's document: JSON, then base64, then YAML.
  std::optional<cc::ClientConfigMetaImpl> StoredDocument(int64_t* revision = nullptr) const {
    auto record = fixture_->StoredRecord("p2p_client_config");
    EXPECT_TRUE(record) << record.error().message();
    if (!record || !record->is_object()) return std::nullopt;
    if (revision != nullptr) *revision = record->value("Revision", int64_t{0});
    auto bytes = commons::crypto::primitives::Base64StdDecode(record->value("ConfigMetaBytes", ""));
    EXPECT_TRUE(bytes) << record->dump();
    if (!bytes) return std::nullopt;
    auto doc = cc::ClientConfigMetaFromYaml(*bytes);
    EXPECT_TRUE(doc) << *bytes;
    return doc ? std::optional(*doc) : std::nullopt;
  }

  // Seeds a stored document of `revision` holding `p2pYaml`.
  void SeedDocument(int64_t revision, std::string_view p2pYaml) const {
    cc::ClientConfigMetaImpl doc;
    doc.Revision = revision;
    doc.SchemaVersion = "1.0.0";
    doc.Config = *cc::P2pFromYaml(p2pYaml);
    json record = {
        {"Revision", revision},
        {"ConfigMetaBytes", commons::crypto::primitives::Base64StdEncode(*cc::ToYaml(doc))}};
    ASSERT_TRUE(fixture_->SeedRecord("p2p_client_config", record, 3));
  }
};

TEST_F(PeerConfigProcessTest, FreshLeaderPublishesTheDefaultAndAdministratorsReplaceIt) {
  TrackerNode* node = StartReadyNode();
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->WaitForTrackerLog(std::string(kPublished) + "1 and schema 1.0.0"))
      << node->TrackerLog();

  auto stored = fixture_->StoredRecord("p2p_client_config");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->is_null()) << stored->dump();
  auto meta = Meta(*node);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Revision, 1);
  EXPECT_EQ(meta->SchemaVersion, "1.0.0");
  auto doc = Send(*node, "GET", kRoute);
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.Header("Content-Type").value_or(""), "application/x-yaml; charset=utf-8");
  EXPECT_TRUE(doc.body.starts_with("p2p:\n")) << doc.body;

  const std::string valid =
      "p2p:\n  peer:\n    maximumFilesToKeep: 7\n    rewrite:\n"
      "      - from: a\n        to: b\n";
  auto posted = Send(*node, "POST", kRoute, valid, "application/x-yaml");
  EXPECT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(posted.body, "");
  meta = Meta(*node);
  ASSERT_TRUE(meta);
  EXPECT_LT(std::abs(meta->Revision - NowMillis()), 600000) << meta->Revision;
  int64_t storedRevision = 0;
  auto storedDoc = StoredDocument(&storedRevision);
  ASSERT_TRUE(storedDoc);
  EXPECT_EQ(storedRevision, meta->Revision);
  EXPECT_EQ(storedDoc->Revision, meta->Revision);
  EXPECT_EQ(storedDoc->Config, *cc::P2pFromYaml(valid));

  const int64_t accepted = meta->Revision;
  for (const char* refused :
       {"p2p:\n  peer:\n    noSuchKey: 1\n",
        "p2p:\n  peer:\n    maximumFilesToKeep: 1\n    maximumFilesToKeep: 2\n",
        "p2p:\n  peer:\n    reportAvailabilityIntervalMillis: 49\n"}) {
    auto reply = Send(*node, "POST", kRoute, refused, "application/x-yaml");
    EXPECT_EQ(reply.status, 400) << refused << reply.body;
    EXPECT_EQ(Meta(*node)->Revision, accepted) << refused;
  }

  auto asJson = Send(*node, "POST", kRoute, R"({"p2p":{"peer":{"maximumFilesToKeep":8}}})",
                     "application/json");
  EXPECT_EQ(asJson.status, 200) << asJson.body;
  EXPECT_EQ(Meta(*node)->Config.P2P.Peer.MaximumFilesToKeep, 8);

  auto form = [](std::string_view field) {
    return "--frontier\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
           "\"; filename=\"peer.yaml\"\r\n\r\np2p:\n  peer:\n    maximumFilesToKeep: 9\n"
           "\r\n--frontier--\r\n";
  };
  auto upload =
      Send(*node, "POST", kRoute, form("peerConfig"), "multipart/form-data; boundary=frontier");
  EXPECT_EQ(upload.status, 200) << upload.body;
  EXPECT_EQ(Meta(*node)->Config.P2P.Peer.MaximumFilesToKeep, 9);
  auto noField =
      Send(*node, "POST", kRoute, form("config"), "multipart/form-data; boundary=frontier");
  EXPECT_EQ(noField.status, 400);
  EXPECT_EQ(
      json::parse(noField.body, nullptr, false),
      json({{"errors",
             {{{"status", 400},
               {"message", "error occured: no file was found for key peerConfig in request"}}}}}))
      << noField.body;
  EXPECT_EQ(Meta(*node)->Config.P2P.Peer.MaximumFilesToKeep, 9);
}

TEST_F(PeerConfigProcessTest, BootstrapFileIsImportedOverTheStoredDocumentWithABackup) {
  const int64_t oldRevision = 1600000000000;
  SeedDocument(oldRevision, "p2p:\n  peer:\n    maximumFilesToKeep: 3\n");
  TrackerNode* node = StartReadyNode(
      {.home_files = {{std::string(kImportFile), "p2p:\n  peer:\n    maximumFilesToKeep: 21\n"}}});
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->WaitForTrackerLog(kPublished)) << node->TrackerLog();

  const auto names = PeerFolder(*node);
  EXPECT_TRUE(HasBootstrapName(names)) << ::testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "peer.config.import.yaml"), 0);
  const fs::path backup =
      node->process().home() / "var/etc/p2p/peer/peer.config.1600000000000.yaml";
  auto old = cc::P2pFromYaml(ReadText(backup));
  ASSERT_TRUE(old) << ReadText(backup);
  EXPECT_EQ(old->P2P.Peer.MaximumFilesToKeep, 3);

  int64_t storedRevision = 0;
  auto stored = StoredDocument(&storedRevision);
  ASSERT_TRUE(stored);
  EXPECT_GT(storedRevision, oldRevision);
  EXPECT_EQ(stored->Config.P2P.Peer.MaximumFilesToKeep, 21);
  EXPECT_EQ(Meta(*node)->Revision, storedRevision);
}

TEST_F(PeerConfigProcessTest, InvalidBootstrapFileEndsTheLeaderAfterItWasRenamed) {
  TrackerNode* node =
      StartNode({.home_files = {{std::string(kImportFile),
                                 "p2p:\n  peer:\n    reportAvailabilityIntervalMillis: 49\n"}}});
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->process().WaitExit(120s), 2) << node->process().Output();
  const std::string line =
      "Failed to load peer config as new leader with error: reportAvailabilityIntervalMillis must "
      "be in range: [50, 300000], but received: 49";
  EXPECT_NE(node->TrackerLog().find(line), std::string::npos) << node->TrackerLog();
  EXPECT_NE(node->process().Output().find(line), std::string::npos) << node->process().Output();
  const auto names = PeerFolder(*node);
  EXPECT_TRUE(HasBootstrapName(names)) << ::testing::PrintToString(names);
  auto stored = fixture_->StoredRecord("p2p_client_config");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->is_null()) << stored->dump();
}

class PeerConfigTwoNodesTest : public PeerConfigProcessTest {
 protected:
  standins::testing::TrackerFixtureOptions FixtureOptions() const override {
    return {.nodes = {"n1", "n2"}};
  }
};

TEST_F(PeerConfigTwoNodesTest, FollowerMovesItsBootstrapFileAsideAndHoldsNoConfiguration) {
  TrackerNode* leader = StartReadyNode({.node_id = "n1"});
  ASSERT_NE(leader, nullptr);
  ASSERT_TRUE(leader->WaitForTrackerLog(kPublished)) << leader->TrackerLog();

  TrackerNode* follower = StartReadyNode(
      {.node_id = "n2",
       .home_files = {{std::string(kImportFile), "p2p:\n  peer:\n    maximumFilesToKeep: 5\n"}}});
  ASSERT_NE(follower, nullptr);
  ASSERT_TRUE(follower->WaitForTrackerLog("Renaming bootstrap file: ")) << follower->TrackerLog();
  const auto names = PeerFolder(*follower);
  EXPECT_TRUE(HasBootstrapName(names)) << ::testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "peer.config.import.yaml"), 0);
  EXPECT_EQ(follower->TrackerLog().find(std::string(kPublished)), std::string::npos);

  // Never imported: the leader's default is what the store and the leader hold.
  auto stored = fixture_->StoredRecord("p2p_client_config");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->is_null()) << stored->dump();
  EXPECT_EQ(Meta(*leader)->Revision, 1);
  // The follower forwards the route: the leader's document.
  auto onFollower = Meta(*follower);
  ASSERT_TRUE(onFollower);
  EXPECT_EQ(onFollower->Revision, 1);
}

}  // namespace
}  // namespace p2p::tracker::client::config
