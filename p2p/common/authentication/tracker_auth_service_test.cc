#include "p2p/common/authentication/tracker_auth_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/config/in_memory_common_config.h"
#include "p2p/common/errors/http_errors.h"

namespace p2p::common::authentication {
namespace {

using access_client::models::ServiceId;
using access_client::models::VerifyResult;
namespace tokens = access_client::tokens;

const commons::Context kTrackerAuthBg = commons::Context::Background();

// A token service whose verification waits until released, and whose administrator test fails.
class StuckTokenService final : public access_wrapper::TokenServiceWrapper {
 public:
  commons::Result<tokens::TokenResponse> CreateToken(const commons::Context&,
                                                     const tokens::TokenRequest&) override {
    return commons::Unexpected(commons::Errorf("unused"));
  }
  commons::Result<bool> IsAdminToken(const commons::Context&, const VerifyResult&) override {
    return commons::Unexpected(commons::Errorf("permissions unavailable"));
  }
  std::pair<std::optional<access_client::models::JwtAccessToken>, std::optional<commons::Error>>
  ParseToken(const commons::Context&, const std::string&) override {
    return {std::nullopt, commons::Errorf("unused")};
  }
  commons::Result<tokens::RevokeResponse> RevokeToken(const commons::Context&,
                                                      const std::string&) override {
    return commons::Unexpected(commons::Errorf("unused"));
  }
  commons::Result<VerifyResult> VerifyToken(const commons::Context&, const std::string& token,
                                            const ServiceId&) override {
    if (token == "stuck") released_.wait();
    return VerifyResult{};
  }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

class TrackerAuthBoundTest : public ::testing::Test {
 protected:
  TrackerAuthServicePtr Service(commons::Duration bound) {
    return NewTrackerAuthService(std::make_shared<config::InMemoryCommonConfig>(), bearer_, tokens_,
                                 nullptr, {.adminCheckTimeout = bound});
  }
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  TestBearer bearer_{sink_};
  std::shared_ptr<StuckTokenService> tokens_ = std::make_shared<StuckTokenService>();
};

TEST_F(TrackerAuthBoundTest, AStalledCheckIsRefusedAtTheBound) {
  auto auth = Service(std::chrono::milliseconds(200));
  auto s = auth->AssertToken(kTrackerAuthBg, "stuck", {"tvmove", "a"});
  tokens_->Release();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(errors::kUnauthorizedError));
  EXPECT_EQ(errors::Code(s.error()), 401);
  EXPECT_TRUE(s.error().message().starts_with("token check did not finish within 200ms: "))
      << s.error().message();
}

TEST_F(TrackerAuthBoundTest, AFailedAdministratorTestIsLoggedAndRefused) {
  auto auth = Service(std::chrono::seconds(30));
  auto s = auth->AssertToken(kTrackerAuthBg, "fine", {"tvmove", "a"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "user is not admin");
  EXPECT_TRUE(s.error().Is(errors::kUnauthorizedError));
  bool logged = false;
  for (const auto& line : sink_->Lines()) {
    logged |= line.starts_with("error when checking if user is admin permissions unavailable");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace p2p::common::authentication
