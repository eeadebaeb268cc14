// The tracker started inside ferrant, against depotry-sim and platform-sim: what it logs, what
// it leaves in the platform configuration store, its three listeners and the failures that end
// the process with status 2.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "standins/testing/ferrant_process.h"
#include "standins/testing/tracker_process_test.h"

namespace p2p::tracker::application {
namespace {

using nlohmann::json;
using standins::testing::FetchResponse;
using standins::testing::Listener;
using standins::testing::TrackerNode;
using standins::testing::TrackerNodeOptions;
using namespace std::chrono_literals;

constexpr std::string_view kConfigLine = "Starting tracker with configuration - ";
constexpr std::string_view kUpAndRunning = "Tracker is up and running";
constexpr std::string_view kLeaderLine = "High availability leader elected: ";
constexpr std::string_view kSignTarget = "/access/api/v1/registry/certificate/sign";

// The whole line of `log` that holds `text`, or "".
std::string StartupLineWith(const std::string& log, std::string_view text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return "";
  const size_t begin = log.rfind('\n', at);
  const size_t end = log.find('\n', at);
  return log.substr(begin == std::string::npos ? 0 : begin + 1,
                    end == std::string::npos ? std::string::npos
                                             : end - (begin == std::string::npos ? 0 : begin + 1));
}

size_t StartupCount(const std::string& log, std::string_view text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

bool IsLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Whether a channel with `credentials` to `target` becomes ready within `limit`.
bool ChannelReady(const std::string& target,
                  const std::shared_ptr<grpc::ChannelCredentials>& credentials,
                  std::chrono::seconds limit) {
  auto channel = grpc::CreateChannel(target, credentials);
  return channel->WaitForConnected(std::chrono::system_clock::now() + limit);
}

class TrackerStartupProcessTest : public standins::testing::TrackerProcessTest {
 public:
  FetchResponse JoinRoute(const TrackerNode& node, std::string_view authorization) const {
    return Get(node, "/api/v3/p2p/tracker/join", authorization);
  }

  std::string StoredJoinKey() const {
    auto record = fixture_->StoredRecord("p2p_join_key");
    EXPECT_TRUE(record) << record.error().message();
    if (!record || !record->is_object() || !(*record)["key"].is_string()) {
      ADD_FAILURE() << "no join key record: " << (record ? record->dump() : "");
      return "";
    }
    return (*record)["key"].get<std::string>();
  }

  // The certificate-signing requests the access service received.
  std::vector<json> SignRequests() const {
    auto journal = fixture_->platform().Journal();
    EXPECT_TRUE(journal) << journal.error().message();
    std::vector<json> found;
    if (!journal) return found;
    for (const auto& e : *journal) {
      if (e.value("surface", "") == "rest" && e.value("method", "") == "POST" &&
          e.value("target", "") == kSignTarget) {
        found.push_back(e);
      }
    }
    return found;
  }
};

TEST_F(TrackerStartupProcessTest, StartsInOrderAndSettlesJoinKeyAndLeader) {
  const std::string depotryHost =
      fixture_->depotry().base_url().substr(std::string("http://").size());
  TrackerNode* node =
      StartReadyNode({.depotry_url = "http://tracker-user:s3cret-pass@" + depotryHost});
  ASSERT_NE(node, nullptr);
  // Read as soon as ping answers: the start-up lines are written by then.
  const std::string log = node->TrackerLog();

  size_t at = 0;
  for (const std::string& line :
       {std::string(kConfigLine), "Starting on :" + std::to_string(node->insecure_port()),
        std::string(kUpAndRunning), std::string(kLeaderLine)}) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  const std::string config = StartupLineWith(log, kConfigLine);
  EXPECT_NE(config.find(depotryHost), std::string::npos) << config;
  EXPECT_EQ(config.find("s3cret-pass"), std::string::npos) << config;
  EXPECT_NE(StartupLineWith(log, kLeaderLine)
                .find("This tracker is: " + node->self_address() + ", " + node->node_id()),
            std::string::npos)
      << log;

  const std::string key = StoredJoinKey();
  EXPECT_EQ(key.size(), 32u) << key;
  EXPECT_TRUE(IsLowerHex(key)) << key;
  auto leader = fixture_->StoredRecord("leader_tracker");
  ASSERT_TRUE(leader) << leader.error().message();
  EXPECT_EQ(*leader, json({{"address", node->self_address()}, {"node_id", "n1"}}));
  for (const std::string& written : {log, node->process().ServiceLog(), node->process().Output()}) {
    EXPECT_EQ(written.find(key), std::string::npos) << "the peer network's join key was logged";
  }

  auto join = JoinRoute(*node, AdminBearer());
  EXPECT_EQ(join.status, 200) << join.body;
  EXPECT_EQ(json::parse(join.body, nullptr, false), json({{"join_key", key}})) << join.body;
  auto refused = JoinRoute(*node, "");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.body.find(key), std::string::npos);
}

TEST_F(TrackerStartupProcessTest, ConfiguredJoinKeyOverwritesTheStoredOneAtRestart) {
  TrackerNode* node = StartReadyNode();
  ASSERT_NE(node, nullptr);
  const std::string generated = StoredJoinKey();
  ASSERT_FALSE(generated.empty());

  const std::string configured = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(node->Restart({.tracker_yaml = "joinKey: " + configured + "\n"}));
  ASSERT_TRUE(node->process().WaitReady()) << node->process().Output() << node->TrackerLog();

  EXPECT_EQ(StoredJoinKey(), configured);
  auto join = JoinRoute(*node, AdminBearer());
  EXPECT_EQ(join.status, 200) << join.body;
  EXPECT_EQ(json::parse(join.body, nullptr, false), json({{"join_key", configured}})) << join.body;
  const std::string log = node->TrackerLog();
  EXPECT_EQ(StartupCount(log, kConfigLine), 2u) << log;
  EXPECT_EQ(log.find(configured), std::string::npos) << "the configured join key was logged";
}

// A leader named in the store is followed without a test and never overwritten; the join key
// is still served by this node.
TEST_F(TrackerStartupProcessTest, SeededLeaderOfAnotherNodeIsFollowed) {
  const json other = {{"address", "localhost:1"}, {"node_id", "n2"}};
  ASSERT_TRUE(fixture_->SeedRecord("leader_tracker", other, 1));
  TrackerNode* node = StartReadyNode();
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->WaitForTrackerLog("Toggle leader triggered with self leader = false"));
  const std::string line = StartupLineWith(node->TrackerLog(), kLeaderLine);
  EXPECT_NE(line.find("n2"), std::string::npos) << line;
  EXPECT_NE(line.find("This tracker is: " + node->self_address() + ", n1"), std::string::npos)
      << line;

  auto stored = fixture_->platform().Store("leader_tracker");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ((*stored)["revision"], 1);
  EXPECT_EQ(json::parse((*stored)["config"].get<std::string>(), nullptr, false), other);
  auto join = JoinRoute(*node, AdminBearer());
  EXPECT_EQ(join.status, 200) << join.body;
}

TEST_F(TrackerStartupProcessTest, ForcedInsecureOpensThreePlainListenersWithoutSigning) {
  TrackerNode* node = StartReadyNode();
  ASSERT_NE(node, nullptr);
  const auto plain = grpc::InsecureChannelCredentials();
  EXPECT_TRUE(ChannelReady("127.0.0.1:" + std::to_string(node->port()), plain, 30s));
  EXPECT_TRUE(ChannelReady("127.0.0.1:" + std::to_string(node->insecure_port()), plain, 30s));
  EXPECT_TRUE(ChannelReady("localhost:" + std::to_string(node->internal_port()), plain, 30s));
  EXPECT_TRUE(SignRequests().empty());
  EXPECT_EQ(node->TrackerLog().find("Setting up secure server"), std::string::npos);
}

TEST_F(TrackerStartupProcessTest, MainListenerUsesACertificateSignedAtStart) {
  TrackerNode* node = StartReadyNode({.force_insecure_server = false});
  ASSERT_NE(node, nullptr);
  auto ca = fixture_->CaPem();
  ASSERT_TRUE(ca) << ca.error().message();

  const std::string main = "localhost:" + std::to_string(node->port());
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = *ca;
  EXPECT_TRUE(ChannelReady(main, grpc::SslCredentials(tls), 30s)) << node->TrackerLog();
  EXPECT_FALSE(ChannelReady(main, grpc::InsecureChannelCredentials(), 3s));
  EXPECT_TRUE(ChannelReady("127.0.0.1:" + std::to_string(node->insecure_port()),
                           grpc::InsecureChannelCredentials(), 30s));

  auto signs = SignRequests();
  ASSERT_EQ(signs.size(), 1u);
  auto body = json::parse(signs[0].value("body", ""), nullptr, false);
  ASSERT_TRUE(body.is_object()) << signs[0].dump();
  EXPECT_EQ(body["subject_ip_or_dns"], "localhost") << body.dump();
  EXPECT_EQ(signs[0].value("status", 0), 200) << signs[0].dump();
}

// Each ends the whole process with status 2 and its panic line in the tracker's log and on
// standard error; ferrant never serves.
TEST_F(TrackerStartupProcessTest, StartUpFailuresEndTheProcessWithStatusTwo) {
  Listener taken;
  struct Case {
    std::string name;
    TrackerNodeOptions options;
    json fault;
    std::string line;
    std::string secret{};  // a configured value that must reach no log
  } cases[] = {
      {"store unreadable",
       {.tracker_yaml = "genericErrorRetryPeriodSecs: 1\n"},
       {{"grpc_method", "/com.tarvos.access.v1.config.PlatformConfigResource/GetConfig"},
        {"code", "UNAVAILABLE"},
        {"count", "always"}},
       "Failed to get join key "},
      {"service id with two at signs",
       {.tracker_yaml = "trackerServiceId: a@b@c\n"},
       nullptr,
       "Failed to parse service id from Tracker configuration a@b@c with error"},
      {"main port taken", {.port = taken.port}, nullptr, "Failed to listen: "},
      {"join key not hexadecimal",
       {.tracker_yaml = "joinKey: not-hex-join-key-value\n"},
       nullptr,
       "Invalid joinKey in the tracker configuration",
       "not-hex-join-key-value"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fixture_->platform().Reset());
    if (!c.fault.is_null()) {
      ASSERT_TRUE(fixture_->platform().AddFault(c.fault));
    }
    auto node = StartNode(c.options);
    ASSERT_NE(node, nullptr);
    auto& process = node->process();
    EXPECT_EQ(process.WaitExit(120s), 2) << process.Output();
    const std::string log = node->TrackerLog();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(process.Output().find(c.line), std::string::npos) << process.Output();
    EXPECT_EQ(process.ServiceLog().find("Ferrant listening on"), std::string::npos);
    if (!c.secret.empty()) {
      EXPECT_EQ(log.find(c.secret), std::string::npos) << log;
      EXPECT_EQ(process.Output().find(c.secret), std::string::npos) << process.Output();
    }
    if (!c.fault.is_null()) {
      // Five attempts, each of which found the store unreadable.
      EXPECT_EQ(StartupCount(log, "Join key is not configured yet, compete on generation"), 5u)
          << log;
    }
  }
}

}  // namespace
}  // namespace p2p::tracker::application
