#include "p2p/tracker/rest/tracker_handler_impl.h"

#include <memory>
#include <string>
#include <thread>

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

TEST(JoinKeyRoute, AnswersTheStoredKeyOr500) {
  auto sink = std::make_shared<auth::LineSink>();
  auth::TestBearer bearer(sink);
  auto store = std::make_shared<p2p::tracker::service::ha::FakePlatformConfig>();
  auto config = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
  auto ha = p2p::tracker::service::ha::NewHaService(commons::Context::Background(), bearer, config,
                                                    nullptr, store, {});
  auto handler = InitTrackerHttpRouter(commons::Context::Background(), bearer.GetLogger("rest"),
                                       {"tvmove", "node-a"},
                                       NewTrackerHandler(config, bearer, ha, nullptr, "/tmp"),
                                       std::make_shared<testing::FakeTrackerAuth>());
  auto server = platform::http::NewServer({.host = "127.0.0.1", .port = 0}, handler);
  ASSERT_TRUE(server->Start());
  std::thread serving([&] { (void)server->Serve(); });
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server->port()) + "/api/v3/p2p/tracker/join";

  store->Put("p2p_join_key", R"({"key":"00112233445566778899aabbccddeeff"})");
  auto reply = platform::http::testing::Fetch("GET", url, {"Authorization: Bearer t"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"join_key":"00112233445566778899aabbccddeeff"})");

  store->failReads = true;
  reply = platform::http::testing::Fetch("GET", url, {"Authorization: Bearer t"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_NE(reply->body.find("error occured: getting config failed"), std::string::npos)
      << reply->body;

  server->Shutdown();
  serving.join();
}

}  // namespace
}  // namespace p2p::tracker::rest
