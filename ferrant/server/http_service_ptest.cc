// Caller authentication of the transfer routes against depotry-sim, over real connections.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "ferrant/httpclient/httpclient.h"
#include "ferrant/server/http_service.h"
#include "platform/http/server.h"
#include "standins/testing/depotry_sim.h"
#include "standins/testing/http_fetch.h"

namespace ferrant::server {
namespace {

using standins::testing::DepotrySim;
using standins::testing::Fetch;
using standins::testing::FetchRequest;

class HttpServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = DepotrySim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    httpclient::ResetClientsForTest();
    httpclient::InitInternalClient(false, 0);
  }

  void TearDown() override {
    if (server_) {
      server_->Shutdown();
      if (serving_.joinable()) serving_.join();
      server_.reset();
    }
    httpclient::ResetClientsForTest();
  }

  void Serve(std::string provider) {
    HttpServiceOptions options;
    options.depotry_base_url = sim_->base_url();
    options.authentication_provider = std::move(provider);
    // A cache of this test's own, so that no outcome leaks between tests.
    options.authenticator = std::make_shared<services::auth::CallerAuthenticator>();
    auto router = NewFerrantHttpHandler(std::move(options));
    ASSERT_TRUE(router) << router.error().message();
    server_ = platform::http::NewServer({.host = "127.0.0.1", .port = 0},
                                        platform::http::AsHandler(*router));
    ASSERT_TRUE(server_->Start());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  standins::testing::FetchResponse Post(std::string path, std::string authorization = "") {
    FetchRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    if (!authorization.empty()) req.headers.push_back({"Authorization", authorization});
    auto reply = Fetch(req);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : standins::testing::FetchResponse{};
  }

  uint64_t Checks() {
    auto n = sim_->RouteCount("authorized");
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : 0;
  }

  std::unique_ptr<DepotrySim> sim_;
  platform::http::ServerPtr server_;
  std::thread serving_;
};

TEST_F(HttpServiceProcessTest, RefusalIsRelayedAndRememberedAcceptanceReachesTheRoute) {
  Serve("Depotry");
  ASSERT_TRUE(
      sim_->Configure({{"refusals", {{"Bearer bad", {{"status", 403}, {"body", "nope"}}}}}}));

  auto none = Post("/api/v1/replicate");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, R"({"errors":[{"status":401,"message":"authentication is required"}]})");
  EXPECT_FALSE(none.Header("Content-Type"));
  EXPECT_EQ(Checks(), 0u);

  for (int i = 0; i < 2; ++i) {
    auto refused = Post("/api/v1/replicate", "Bearer bad");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "nope");
    EXPECT_FALSE(refused.Header("Content-Type"));
  }
  EXPECT_EQ(Checks(), 1u);

  auto accepted = Post("/api/v2/bulk/upload/blob", "Bearer good");
  EXPECT_EQ(accepted.status, 501);
  EXPECT_EQ(accepted.body, "");
  EXPECT_EQ(Checks(), 2u);
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  ASSERT_FALSE(journal->empty());
  EXPECT_EQ(standins::testing::JournalHeader(journal->back(), "Authorization"), "Bearer good");
}

TEST_F(HttpServiceProcessTest, UnreachableDepotryGives500AndIsAskedAgain) {
  Serve("Depotry");
  sim_->process().Stop();
  auto down = Post("/api/v1/upload/blob", "Bearer t");
  EXPECT_EQ(down.status, 500);
  EXPECT_FALSE(down.body.empty());

  ASSERT_TRUE(sim_->process().Restart());
  auto up = Post("/api/v1/upload/blob", "Bearer t");
  EXPECT_EQ(up.status, 501);
  EXPECT_EQ(Checks(), 1u);
}

TEST_F(HttpServiceProcessTest, ProviderNoneLetsCallersWithoutHeaderThrough) {
  Serve("None");
  auto reply = Post("/api/v1/existing/parts");
  EXPECT_EQ(reply.status, 501);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(Checks(), 0u);
}

}  // namespace
}  // namespace ferrant::server
