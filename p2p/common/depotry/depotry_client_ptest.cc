// The tracker's Depotry client against depotry-sim: statuses and bodies as they come, refused
// targets, framing headers, connection reuse and the stall bound.
#include "p2p/common/depotry/depotry_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/config/in_memory_common_config.h"
#include "standins/testing/depotry_sim.h"

namespace p2p::common::depotry {
namespace {

using authentication::DepotryReply;
using commons::http::header::Header;
using nlohmann::json;
using standins::testing::DepotrySim;

const commons::Context kBg = commons::Context::Background();

class DepotryClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto sim = DepotrySim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = sim->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(sim_->Reset());
  }

  authentication::ClientPtr Client(std::string core, HttpClientOptions options = {}) {
    config::CommonConfigValues values;
    values.DepotryUrlCore = std::move(core);
    config::InMemoryCommonConfig config(values);
    return NewHttpClient(kBg, bearer_, config, options);
  }
  authentication::ClientPtr SimClient(HttpClientOptions options = {}) {
    return Client(sim_->base_url(), options);
  }
  static Header Auth() {
    Header h;
    h.Set("Authorization", sim_->Bearer());
    return h;
  }
  static json Journal() {
    auto journal = sim_->Journal();
    EXPECT_TRUE(journal) << journal.error().message();
    return journal ? *journal : json::array();
  }

  authentication::TestBearer bearer_{std::make_shared<authentication::LineSink>()};
  static inline DepotrySim* sim_ = nullptr;
};

TEST_F(DepotryClientTest, ErrorStatusesComeBackWithBodyAndHeaders) {
  ASSERT_TRUE(sim_->AddFault({{"method", "GET"},
                              {"path", "/api/missing"},
                              {"status", 404},
                              {"body", "no such thing"},
                              {"headers", {{{"name", "X-Why"}, {"value", "gone"}}}}}));
  DepotryReply r = SimClient()->DoRequest(kBg, "GET", "", Auth(), "/api/missing");
  EXPECT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no such thing");
  EXPECT_EQ(r.headers.Get("X-Why"), "gone");
  // Framing headers of the reply stay behind.
  EXPECT_EQ(r.headers.Get("Content-Length"), "");

  // A reply to HEAD keeps its Content-Length, which there describes the resource.
  ASSERT_TRUE(sim_->PutBlob("libs/a.bin", "12345"));
  DepotryReply head = SimClient()->DoRequest(kBg, "HEAD", "", Auth(), "/api/storage/libs/a.bin");
  ASSERT_FALSE(head.error) << head.error->message();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.headers.Get("Content-Length"), "");
}

TEST_F(DepotryClientTest, NoReplyGivesStatusZeroAndNamesTheUrl) {
  // A port that was free a moment ago: nothing listens there.
  auto dead = DepotrySim::Start();
  ASSERT_TRUE(dead);
  std::string base = (*dead)->base_url();
  dead->reset();
  DepotryReply r = Client(base)->DoRequest(kBg, "GET", "", Auth(), "/api/system/service_id");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.error->message().find("executing request " + base + "/api/system/service_id failed"),
            std::string::npos)
      << r.error->message();
}

TEST_F(DepotryClientTest, TargetsThatCouldLeaveDepotryAreRefusedUnsent) {
  const std::string port = std::to_string(sim_->port());
  struct Case {
    std::string core;
    std::string target;
  };
  const std::vector<Case> cases = {
      {sim_->base_url(), "api/system/service_id"},
      {sim_->base_url(), "/api/system/service_id\nX-Injected: 1"},
      {sim_->base_url(), "/api/system/service id"},
      {sim_->base_url(), "/api/\x7f"},
      // The composed URL would name the sim itself, but not through the configured origin.
      {"http:", "//127.0.0.1:" + port + "/api/system/service_id"},
      {"http://127.0.0.1", ":" + port + "/api/system/service_id"},
  };
  for (const Case& c : cases) {
    DepotryReply r = Client(c.core)->DoRequest(kBg, "GET", "", Auth(), c.target);
    ASSERT_TRUE(r.error) << c.target;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.error->message().starts_with("failed building http request: "))
        << r.error->message();
  }
  EXPECT_TRUE(Journal().empty()) << Journal().dump();

  // A target that begins with two slashes is a path on Depotry, not another host.
  DepotryReply r = SimClient()->DoRequest(kBg, "GET", "", Auth(), "//evil.example/x");
  EXPECT_FALSE(r.error) << r.error->message();
  json journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["target"], "//evil.example/x");
}

TEST_F(DepotryClientTest, FramingAndHopHeadersOfTheCallerNeverReachDepotry) {
  Header h = Auth();
  h.Set("Transfer-Encoding", "chunked");
  h.Set("Host", "evil.example");
  h.Set("Content-Length", "999");
  h.Set("Connection", "X-Hop");
  h.Set("X-Hop", "secret");
  h.Set("X-Kept", "yes");
  DepotryReply r = SimClient()->DoRequest(kBg, "POST", R"({"path":"a","expiresIn":60})", h,
                                          "/api/security/token/path");
  ASSERT_FALSE(r.error) << r.error->message();
  json journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  const json& entry = journal[0];
  EXPECT_EQ(standins::testing::JournalHeader(entry, "Host"),
            "127.0.0.1:" + std::to_string(sim_->port()));
  EXPECT_EQ(standins::testing::JournalHeader(entry, "Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(standins::testing::JournalHeader(entry, "Content-Length"), "27");
  EXPECT_EQ(standins::testing::JournalHeader(entry, "X-Hop"), std::nullopt);
  EXPECT_NE(standins::testing::JournalHeader(entry, "Connection"), "X-Hop");
  EXPECT_EQ(standins::testing::JournalHeader(entry, "X-Kept"), "yes");
  EXPECT_EQ(entry["body_length"], 27);
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(DepotryClientTest, RequestsInARowShareOneConnection) {
  auto client = SimClient();
  for (int i = 0; i < 3; ++i) {
    DepotryReply r = client->DoRequest(kBg, "GET", "", Auth(), "/api/system/service_id");
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "tvdep@sim-node");
  }
  std::set<int> ports;
  for (const auto& e : Journal()) ports.insert(e["client_port"].get<int>());
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(DepotryClientTest, AReplyThatStallsFailsAtTheBound) {
  ASSERT_TRUE(sim_->AddFault({{"path", "/api/system/service_id"}, {"delay_ms", 3000}}));
  DepotryReply r = SimClient({.stall_period = std::chrono::seconds(1)})
                       ->DoRequest(kBg, "GET", "", Auth(), "/api/system/service_id");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.error->Is(platform::curl::kStalled)) << r.error->message();

  // Under the default bound a shorter delay is waited out, even when the caller's context has
  // ended already: it does not cancel the request.
  auto [ctx, cancel] = commons::WithCancel(kBg);
  cancel();
  ASSERT_TRUE(sim_->AddFault({{"path", "/api/system/service_id"}, {"delay_ms", 1500}}));
  DepotryReply slow = SimClient()->DoRequest(ctx, "GET", "", Auth(), "/api/system/service_id");
  EXPECT_FALSE(slow.error) << slow.error->message();
  EXPECT_EQ(slow.status, 200);
}

}  // namespace
}  // namespace p2p::common::depotry
