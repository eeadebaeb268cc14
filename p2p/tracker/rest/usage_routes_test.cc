#include "p2p/tracker/rest/usage_routes.h"

#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/rest/fake_auth_testutil.h"
#include "p2p/tracker/rest/router.h"
#include "p2p/tracker/rest/tracker_handler_impl.h"
#include "p2p/tracker/service/peer/peer_testutil.h"
#include "p2p/tracker/service/usage_recorder/usage_testutil.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"

namespace p2p::tracker::rest {
namespace {

namespace ut = p2p::tracker::service::usage_recorder::testing;

TEST(UsageRoute, AnswersTheTotalsOr500WithNull) {
  ut::UsageBearer bearer;
  auto store = std::make_shared<ut::TrafficStore>();
  auto config = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
  config->TrackerServiceId = "tvmove@node-a";
  auto usage = p2p::tracker::service::usage_recorder::NewService(
      commons::Context::Background(), bearer, config,
      std::make_shared<p2p::tracker::service::peer::testing::FakePeerAuth>(), store);
  ut::SwitchedHaService unusedHa;
  auto ha = std::shared_ptr<p2p::tracker::service::ha::HaService>(
      &unusedHa, [](p2p::tracker::service::ha::HaService*) {});
  auto handler = InitTrackerHttpRouter(
      commons::Context::Background(), bearer.GetLogger("rest"), {"tvmove", "node-a"},
      NewTrackerHandler(config, bearer, ha, nullptr, "/tmp", nullptr, nullptr, nullptr, usage),
      std::make_shared<testing::FakeTrackerAuth>());
  auto server = platform::http::NewServer({.host = "127.0.0.1", .port = 0}, handler);
  ASSERT_TRUE(server->Start());
  std::thread serving([&] { (void)server->Serve(); });
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server->port()) + "/api/v3/p2p/tracker/usage";

  // Before any update: no record.
  auto reply = platform::http::testing::Fetch("GET", url, {"Authorization: Bearer t"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "null");
  EXPECT_THAT(bearer.service->Lines(),
              ::testing::Contains("Error getting traffic read nil traffic from config"));

  auto stop = usage->StartTrafficReporterDaemon(commons::Context::Background());
  ASSERT_TRUE(store->WaitWrites(1));
  stop();
  reply = platform::http::testing::Fetch("GET", url, {"Authorization: Bearer t"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const auto body = nlohmann::json::parse(reply->body);
  EXPECT_EQ(body["download_size"], 0);
  EXPECT_EQ(body["service_id"], "tvmove@node-a");
  EXPECT_EQ(body["months"].size(), 2u);
  EXPECT_EQ(body["years"].size(), 2u);
  EXPECT_THAT(reply->body, ::testing::StartsWith(R"({"collect_timestamp":)"));

  server->Shutdown();
  serving.join();
}

}  // namespace
}  // namespace p2p::tracker::rest
