// The administrator check against platform-sim: tokens minted by the sim, verified by an access
// client that joined through the sim's node router, as ferrant's tracker gets it.
#include "p2p/common/authentication/tracker_auth_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "access/client/facade/bootstrap.h"
#include "access/client/testing/access_sim_testutil.h"
#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/config/in_memory_common_config.h"
#include "p2p/common/depotry/depotry_client.h"
#include "p2p/common/errors/http_errors.h"

namespace p2p::common::authentication {
namespace {

using nlohmann::json;

const commons::Context kTrackerAuthBg = commons::Context::Background();
const access_client::models::ServiceId kTracker{"tvmove", "node-a"};

class TrackerAuthServiceTest : public access_client::testing::AccessSimTest {
 protected:
  TrackerAuthServicePtr Service() {
    auto client = access_client::facade::NewAccessClientBootstrap(RouterPort(), Registration(),
                                                                  sim_->join_key(), log_.Logger())
                      ->InitClient(kTrackerAuthBg, {});
    EXPECT_TRUE(client) << client.error().message();
    if (!client) return nullptr;
    client_ = *client;
    auto config = std::make_shared<config::InMemoryCommonConfig>();
    return NewTrackerAuthService(config, bearer_,
                                 access_wrapper::NewAccessWrapper(client_)->GetTokenService(),
                                 depotry::NewHttpClient(kTrackerAuthBg, bearer_, *config));
  }
  static std::string Mint(const json& request) {
    auto minted = sim_->MintToken(request);
    EXPECT_TRUE(minted) << minted.error().message();
    return minted ? (*minted)["token"].get<std::string>() : std::string();
  }
  static std::string Refusal(const commons::Status& s) {
    if (s) return "";
    EXPECT_TRUE(s.error().Is(errors::kUnauthorizedError)) << s.error().message();
    return s.error().message();
  }

  access_client::testing::LogLines log_;
  TestBearer bearer_{std::make_shared<LineSink>()};
  access_client::facade::AccessClientPtr client_;
};

TEST_F(TrackerAuthServiceTest, AdministratorsPassOthersAreRefusedWithTheReason) {
  auto auth = Service();
  ASSERT_NE(auth, nullptr);
  EXPECT_TRUE(auth->AssertToken(kTrackerAuthBg, Mint({{"preset", "admin"}}), kTracker));
  EXPECT_EQ(Refusal(auth->AssertToken(kTrackerAuthBg, Mint({{"preset", "user"}, {"user", "alice"}}),
                                      kTracker)),
            "user is not admin");
  const std::string otherAudience = Refusal(auth->AssertToken(
      kTrackerAuthBg, Mint({{"preset", "admin"}, {"claims", {{"aud", {"tvdep@*"}}}}}), kTracker));
  EXPECT_TRUE(otherAudience.starts_with("error verifying token ")) << otherAudience;
}

TEST_F(TrackerAuthServiceTest, NoTokenCertificateMeansTheTokenCannotBeParsed) {
  ASSERT_TRUE(sim_->AddFault({{"method", "GET"},
                              {"path", "/access/api/v1/cert/root"},
                              {"status", 500},
                              {"count", "always"}}));
  auto auth = Service();
  ASSERT_NE(auth, nullptr);
  const std::string refusal =
      Refusal(auth->AssertToken(kTrackerAuthBg, Mint({{"preset", "admin"}}), kTracker));
  EXPECT_TRUE(refusal.starts_with("error parsing token ")) << refusal;
}

}  // namespace
}  // namespace p2p::common::authentication
