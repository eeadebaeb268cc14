// The system service against platform-sim as a real process.
#include "access/client/system/system_service.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/client/models/service_version.h"
#include "access/client/testing/platform_sim_testutil.h"
#include "commons/base/context_testutil.h"
#include "standins/testing/depotry_sim.h"

namespace access_client::system {
namespace {

using ::standins::testing::JournalHeader;
using ::testing::StartsWith;

using commons::testutil::kBg;

class SystemServiceTest : public testing::PlatformSimTest {
 protected:
  void SetUp() override {
    PlatformSimTest::SetUp();
    ResetAccessSystemServiceForTest();
  }
  void TearDown() override {
    ResetAccessSystemServiceForTest();
    PlatformSimTest::TearDown();
  }

  static join::AuthProviderCredentialsPtr Credentials(std::string adminToken = "") {
    return join::NewCredentialsService("http://127.0.0.1:1/depotry", AccessUrl(),
                                       std::move(adminToken));
  }

  // Arms a switch for the next call of the route: a status and a body.
  static void Fault(const std::string& route, int status, const std::string& body = "") {
    ASSERT_TRUE(sim_->AddFault({{"method", "GET"},
                                {"path", "/access/api/v1/system/" + route},
                                {"status", status},
                                {"body", body}}));
  }

  static nlohmann::json LastCall() {
    auto journal = sim_->Journal();
    EXPECT_TRUE(journal) << journal.error().message();
    EXPECT_FALSE(journal->empty());
    return journal->empty() ? nlohmann::json::object() : journal->back();
  }
};

TEST_F(SystemServiceTest, PingPassesOn200AndTellsOtherStatusesApart) {
  struct Case {
    int status;  // 0: as the stand-in answers
    std::string want;
  };
  const std::string url = AccessUrl() + "/api/v1/system/ping";
  const std::vector<Case> cases = {
      {0, ""},
      {204, "bad response status: 204 No Content"},
      {503, "Failed to access :" + url + " return status code : 503"},
      {502, "Failed to access :" + url + " return status code : 502"},
  };
  auto service = NewAccessSystemService(Credentials(), nullptr);
  for (const Case& c : cases) {
    if (c.status != 0) Fault("ping", c.status);
    auto pinged = service->Ping(kBg);
    if (c.want.empty()) {
      EXPECT_TRUE(pinged) << pinged.error().message();
      continue;
    }
    ASSERT_FALSE(pinged) << c.status;
    EXPECT_EQ(pinged.error().message(), c.want);
    EXPECT_EQ(rest::StatusCodeOf(pinged.error()),
              c.status >= 400 ? std::optional<int>(c.status) : std::nullopt);
  }
}

TEST_F(SystemServiceTest, TheServiceKeepsItsFirstCredentialsAndSupplier) {
  const auto* supplier = &traceid_appender::DefaultTraceIdSupplier();
  auto first = NewAccessSystemService(Credentials(), supplier);
  auto later = NewAccessSystemService(Credentials("admin-token"), nullptr);
  EXPECT_EQ(first, later);
  const commons::Context traced =
      commons::WithValue(kBg, std::string(traceid_appender::kUberTraceId), std::string("t-1"));
  ASSERT_TRUE(later->Ping(traced));
  nlohmann::json call = LastCall();
  EXPECT_EQ(JournalHeader(call, "Authorization"), std::nullopt);
  EXPECT_EQ(JournalHeader(call, "Uber-Trace-Id"), "t-1");
  EXPECT_EQ(JournalHeader(call, "User-Agent"), models::AgentText());

  // Made with a token in the first place, it sends it.
  ResetAccessSystemServiceForTest();
  ASSERT_TRUE(NewAccessSystemService(Credentials("admin-token"), nullptr)->Ping(kBg));
  EXPECT_EQ(JournalHeader(LastCall(), "Authorization"), "Bearer admin-token");
}

TEST_F(SystemServiceTest, ConnectionInfoNamesTheGrpcAddressOrFails) {
  auto service = NewAccessSystemService(Credentials("admin-token"), nullptr);
  auto info = service->ConnectionInfo(kBg);
  ASSERT_TRUE(info) << info.error().message();
  // Through the router, the access service is reached on the router port itself.
  EXPECT_EQ(info->GrpcInfo, sim_->router_target("n1"));
  EXPECT_EQ(JournalHeader(LastCall(), "Authorization"), std::nullopt);
  EXPECT_EQ(JournalHeader(LastCall(), "User-Agent"), models::AgentText());

  struct Case {
    int status;
    std::string body;
    std::string wantPrefix;
  };
  const std::string unreadable = "ConnectionInfo. Failed to read connection info. The error is: ";
  const std::vector<Case> cases = {
      {200, "not json", unreadable},
      {200, R"({"grpc_info":""})", unreadable},
      {200, R"({"other":"127.0.0.1:1"})", unreadable},
      {204, "", "ConnectionInfo. Bad response status: 204 No Content"},
      {500, "",
       "Failed to access :" + AccessUrl() +
           "/api/v1/system/connection_info return status code : 500"},
  };
  for (const Case& c : cases) {
    Fault("connection_info", c.status, c.body);
    auto failed = service->ConnectionInfo(kBg);
    ASSERT_FALSE(failed) << c.body << " -> " << failed->GrpcInfo;
    EXPECT_THAT(failed.error().message(), StartsWith(c.wantPrefix)) << c.body;
  }
}

}  // namespace
}  // namespace access_client::system
