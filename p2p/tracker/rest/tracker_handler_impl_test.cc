#include "p2p/tracker/rest/tracker_handler_impl.h"

#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/errors/error_response.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/rest/fake_auth_testutil.h"
#include "p2p/tracker/rest/router.h"
#include "p2p/tracker/service/ha/fake_platform_config.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"

namespace p2p::tracker::rest {
namespace {

namespace auth = p2p::common::authentication;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr char kOldKey[] = "00112233445566778899aabbccddeeff";

// The REST frame of node "node-a" over the fake store, served on 127.0.0.1.
class TrackerRoutesTest : public ::testing::Test {
 protected:
  void Start(std::string joinKey = "") {
    auto config = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
    config->NodeId = "node-a";
    config->SelfAddress = "localhost:8852";
    config->RouterUrl = "http://127.0.0.1:1";
    config->JoinKey = std::move(joinKey);
    auto ha = p2p::tracker::service::ha::NewHaService(commons::Context::Background(), bearer_,
                                                      config, nullptr, store_, {});
    auto handler = InitTrackerHttpRouter(
        commons::Context::Background(), bearer_.GetLogger("rest"), {"tvmove", "node-a"},
        NewTrackerHandler(config, bearer_, ha, nullptr, "/tmp"), std::make_shared<testing::FakeTrackerAuth>());
    server_ = platform::http::NewServer({.host = "127.0.0.1", .port = 0}, handler);
    ASSERT_TRUE(server_->Start());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    server_->Shutdown();
    serving_.join();
  }
  platform::http::testing::Reply Call(std::string_view method, const std::string& path) {
    auto reply = platform::http::testing::Fetch(
        method, "http://127.0.0.1:" + std::to_string(server_->port()) + "/api/v3/p2p" + path,
        {"Authorization: Bearer t"});
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : platform::http::testing::Reply{};
  }
  void ExpectInternalServerError(const platform::http::testing::Reply& reply) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.Header("content-type"), "application/json");
    EXPECT_EQ(reply.body, p2p::common::errors::GetInternalServerErrorResponseBytes());
  }

  std::shared_ptr<auth::LineSink> sink_ = std::make_shared<auth::LineSink>();
  auth::TestBearer bearer_{sink_};
  std::shared_ptr<p2p::tracker::service::ha::FakePlatformConfig> store_ =
      std::make_shared<p2p::tracker::service::ha::FakePlatformConfig>();
  platform::http::ServerPtr server_;
  std::thread serving_;
};

TEST_F(TrackerRoutesTest, JoinKeyIsAnsweredByAnyNodeWithTheStoredKeyOr500) {
  Start();
  store_->Put("leader_tracker", R"({"address":"b:8852","node_id":"node-b"})");
  store_->Put("p2p_join_key", std::string(R"({"key":")") + kOldKey + "\"}");
  auto reply = Call("GET", "/tracker/join");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::string(R"({"join_key":")") + kOldKey + "\"}");

  store_->failReads = true;
  reply = Call("GET", "/tracker/join");
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.find("error occured: getting config failed"), std::string::npos)
      << reply.body;
}

TEST_F(TrackerRoutesTest, GenerateRunsOnTheLeaderOnly) {
  Start();
  store_->Put("p2p_join_key", std::string(R"({"key":")") + kOldKey + "\"}");

  store_->Put("leader_tracker", R"({"address":"localhost:8852","node_id":"node-a"})");
  auto reply = Call("POST", "/tracker/generate");
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto body = nlohmann::json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << reply.body;
  const std::string key = body.value("join_key", "");
  EXPECT_THAT(key, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(key, kOldKey);
  EXPECT_EQ(store_->Stored("p2p_join_key"), R"({"key":")" + key + "\"}");
  EXPECT_THAT(sink_->Lines(), Contains("Self localhost:8852 is leader -> handling"));

  // A follower whose router cannot be reached: the internal error, and nothing generated.
  store_->Put("leader_tracker", R"({"address":"b:8852","node_id":"node-b"})");
  ExpectInternalServerError(Call("POST", "/tracker/generate"));
  EXPECT_EQ(store_->Stored("p2p_join_key"), R"({"key":")" + key + "\"}");
  EXPECT_THAT(sink_->Lines(), Contains(HasSubstr("Failed to forward request to leader {b:8852 "
                                                 "node-b} with error: ")));

  // The leader cannot be determined.
  store_->failReads = true;
  ExpectInternalServerError(Call("POST", "/tracker/generate"));
  EXPECT_THAT(sink_->Lines(), Contains(HasSubstr("Failed to retrieve leader with error: ")));
}

TEST_F(TrackerRoutesTest, GenerateWithAnUnreadableKeyRecordWritesWithoutAnEntry) {
  Start();
  store_->Put("leader_tracker", R"({"address":"localhost:8852","node_id":"node-a"})");
  store_->failReadsOf = "p2p_join_key";
  auto reply = Call("POST", "/tracker/generate");
  // The key is written on an entry of its own, but cannot be read back.
  EXPECT_EQ(store_->writes, 1);
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.find("error occured: getting config failed"), std::string::npos)
      << reply.body;
  EXPECT_THAT(sink_->Lines(),
              Contains("Could not read the current join key. Trying to override with the "
                       "generated join key. getting config failed store is down"));
}

TEST_F(TrackerRoutesTest, GenerateWithAConfiguredKeyIsRefused) {
  Start(kOldKey);
  store_->Put("leader_tracker", R"({"address":"localhost:8852","node_id":"node-a"})");
  auto reply = Call("POST", "/tracker/generate");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body,
            p2p::common::errors::GetErrorResponseBytes(
                500,
                "error occured: could not generate join key. join key is provided by the "
                "tracker configuration"));
}

}  // namespace
}  // namespace p2p::tracker::rest
