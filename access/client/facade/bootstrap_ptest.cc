// The bootstrap and the facade against platform-sim as a real process: ping, join and router
// registration through the node's router, and the clients it builds.
#include "access/client/facade/bootstrap.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/client/testing/access_sim_testutil.h"
#include "commons/base/context_testutil.h"
#include "standins/testing/depotry_sim.h"

namespace access_client::facade {
namespace {

using ::standins::testing::JournalHeader;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using commons::testutil::kBg;

class BootstrapTest : public testing::AccessSimTest {
 protected:
  AccessClientBootstrapPtr Bootstrap() {
    return NewAccessClientBootstrap(RouterPort(), Registration(), sim_->join_key(), log_.Logger());
  }
  std::string PingUrl() const { return AccessUrl() + "/api/v1/system/ping"; }

  testing::LogLines log_;
};

TEST_F(BootstrapTest, InitClientPingsJoinsRegistersAndReturnsARouterModeClient) {
  auto client = Bootstrap()->InitClient(kBg, {});
  ASSERT_TRUE(client) << client.error().message();

  EXPECT_THAT(Calls(), ElementsAre("GET /access/api/v1/system/ping",
                                   "POST " + std::string(kJoinTarget), kRegister));
  auto registered = Entries(kRegister);
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_THAT(Metadata(registered[0], "authorization"), IsEmpty());
  auto registrations = sim_->Registrations();
  ASSERT_TRUE(registrations);
  ASSERT_EQ(registrations->size(), 1u);
  EXPECT_EQ((*registrations)[0]["serviceId"], "tvmove@a1");
  EXPECT_EQ((*registrations)[0]["endpoints"][0]["paths"][0]["match"], "^/ferrant/(.*)");
  EXPECT_EQ((*registrations)[0]["healthCheckEndpoint"]["path"], "/api/v1/system/ping");

  // Router mode over the joined credentials.
  const std::string admin = (*client)->GetCredentials()->GetAdminToken();
  EXPECT_FALSE(admin.empty());
  EXPECT_EQ((*client)->GetDirectAccessUrl(), AccessUrl());
  EXPECT_EQ((*client)->GetBinMgrUrl(),
            "http://localhost:" + std::to_string(RouterPort()) + "/depotry");
  ASSERT_NE((*client)->GetRouterService(), nullptr);
  EXPECT_EQ((*client)->GetRouterService()->GrpcAddress(),
            "localhost:" + std::to_string(RouterPort()));
  EXPECT_EQ((*client)->GetResubscribeCycle(), platform_config::kDefaultResubscribeCycle);

  EXPECT_THAT(log_.Info(),
              ElementsAre("Cluster join: Successfully joined the cluster",
                          "Cluster join: executing Router register at: localhost:" +
                              std::to_string(RouterPort()) + " for service id tvmove@a1"));
  EXPECT_THAT(log_.Debug(),
              ElementsAre("Cluster join: Pinging service registry on '" + AccessUrl() + "'",
                          "Cluster join: Successfully pinged service registry",
                          "Cluster join: Executing join on '" + AccessUrl() + "'"));
  ASSERT_TRUE((*client)->Close());
}

TEST_F(BootstrapTest, TheSystemServiceIsTheBootstrapsUntilClose) {
  auto client = Bootstrap()->InitClient(kBg, {});
  ASSERT_TRUE(client) << client.error().message();
  // Made for the direct client with the bootstrap's credentials: no admin token.
  auto system = (*client)->GetSystemService();
  ASSERT_TRUE(system->Ping(kBg));
  EXPECT_EQ(JournalHeader(Journal().back(), "Authorization"), std::nullopt);

  ASSERT_TRUE((*client)->Close());
  auto fresh = (*client)->GetSystemService();
  EXPECT_NE(fresh, system);
  ASSERT_TRUE(fresh->Ping(kBg));
  EXPECT_EQ(JournalHeader(Journal().back(), "Authorization"),
            "Bearer " + (*client)->GetCredentials()->GetAdminToken());
}

TEST_F(BootstrapTest, PingFailuresAreRetriedAndEveryFifthIsReportedAsInfo) {
  ASSERT_TRUE(sim_->AddFault(
      {{"method", "GET"}, {"path", "/access/api/v1/system/ping"}, {"status", 503}, {"count", 5}}));
  auto client = Bootstrap()->InitClient(kBg, {});
  ASSERT_TRUE(client) << client.error().message();

  auto attempt = [&](int n) {
    return "Cluster join: Retry " + std::to_string(n) +
           ": Service registry ping failed, will retry. Error: Error while trying to connect to "
           "local router at address '" +
           AccessUrl() + "': Failed to access :" + PingUrl() + " return status code : 503";
  };
  auto info = log_.Info();
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info[0], attempt(5));
  auto debug = log_.Debug();
  std::vector<std::string> retries;
  for (const auto& line : debug) {
    if (line.starts_with("Cluster join: Retry")) retries.push_back(line);
  }
  EXPECT_THAT(retries, ElementsAre(attempt(1), attempt(2), attempt(3), attempt(4)));
  EXPECT_EQ(Entries("GET", "/access/api/v1/system/ping").size(), 6u);
  ASSERT_TRUE((*client)->Close());
}

TEST_F(BootstrapTest, TheJoinDeadlineEndsThePings) {
  ASSERT_TRUE(sim_->AddFault({{"method", "GET"},
                              {"path", "/access/api/v1/system/ping"},
                              {"status", 502},
                              {"count", "always"}}));
  auto failed = Bootstrap()->InitClient(
      kBg, {[](InitClientOpts& o) { o.joinTimeout = std::chrono::milliseconds(1500); }});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Cluster join: Service registry ping failed; context deadline exceeded. last error: "
            "Error while trying to connect to service registry (Bad Gateway). Please review "
            "router request log for additional information");
  EXPECT_THAT(Entries("POST", kJoinTarget), IsEmpty());
}

TEST_F(BootstrapTest, AFailedJoinEndsInitClientWithItsError) {
  ASSERT_TRUE(sim_->AddFault({{"join", 502}}));
  auto failed = Bootstrap()->InitClient(kBg, {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              StartsWith("cluster join: Failed joining the cluster; Error: Error while trying to "
                         "connect to service registry (Bad Gateway)"));
  EXPECT_THAT(Entries(kRegister), IsEmpty());
}

TEST_F(BootstrapTest, ADirectClientHasNoRouterAndNoResubscribeCycle) {
  auto credentials = join::NewCredentialsService("", AccessUrl(), "");
  auto executor = join::InitExecutor(credentials, sim_->join_key(), nullptr, std::nullopt,
                                     join::NewRouterService("localhost:1", nullptr), nullptr);
  auto direct = NewAccessClientImplWithJoin(credentials, nullptr, executor);
  EXPECT_EQ(direct->GetRouterService(), nullptr);
  EXPECT_EQ(direct->GetResubscribeCycle(), commons::Duration(0));
  EXPECT_EQ(direct->GetCredentials(), credentials);
  // The URLs change by a new record, not in place.
  direct->SetUrl("http://d2", "http://a2");
  EXPECT_EQ(direct->GetDirectAccessUrl(), "http://a2");
  EXPECT_EQ(credentials->GetAccessUrl(), AccessUrl());
  ASSERT_TRUE(direct->Close());
}

}  // namespace
}  // namespace access_client::facade
