// Registration against depotry-sim as a real process: retries, the fatal 401 and the proxy that
// Depotry's reply names.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/config/app_config.h"
#include "ferrant/httpclient/httpclient.h"
#include "ferrant/log/service_logger.h"
#include "ferrant/services/registration/registration.h"
#include "standins/testing/depotry_sim.h"

namespace ferrant::services::registration {
namespace {

using blob::testing::CapturingLogger;
using commons::sysconfig::testutil::ScopedEnv;
using commons::sysconfig::testutil::TempDir;
using standins::testing::DepotrySim;
using standins::testing::JournalHeader;

class RegistrationProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = DepotrySim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    logger_ = std::make_shared<CapturingLogger>();
    previous_ = log::SetServiceLogger(logger_);
    httpclient::ResetClientsForTest();
    httpclient::InitInternalClient(false, 0);
    env_.Set("TV_FERRANT_PORT", "9000");
  }
  void TearDown() override {
    httpclient::ResetClientsForTest();
    log::SetServiceLogger(previous_);
  }

  config::AppConfigPtr Config(const std::string& token) {
    dir_.Write("etc/ferrant/ferrant.depotry.yaml",
               "baseUrl: " + sim_->base_url() + "\naccessToken: " + token + "\n");
    std::string yaml = dir_.Write("etc/system.yaml", "");
    return config::NewUnifiedConfig(dir_.path() + "/etc/ferrant", dir_.path() + "/data/ferrant",
                                    yaml, [this](const std::string& m) { fatals_.push_back(m); });
  }
  RegistrationOptions Options() {
    RegistrationOptions o;
    o.sleep = [this](std::chrono::seconds d) {
      sleeps_.push_back(d.count());
      if (sleeps_.size() > 50) throw std::runtime_error("registration does not end");
    };
    o.fatal = [this](const std::string& m) { fatals_.push_back(m); };
    return o;
  }
  std::vector<nlohmann::json> RegisterCalls() {
    std::vector<nlohmann::json> out;
    auto journal = sim_->Journal();
    EXPECT_TRUE(journal);
    if (!journal) return out;
    for (const auto& e : *journal) {
      if (e["route"] == "register") out.push_back(e);
    }
    return out;
  }
  bool Logged(std::string_view text) const {
    for (const auto& l : logger_->Lines()) {
      if (l.text == text) return true;
    }
    return false;
  }

  ScopedEnv env_;
  TempDir dir_;
  std::unique_ptr<DepotrySim> sim_;
  std::shared_ptr<CapturingLogger> logger_;
  commons::log::LoggerPtr previous_;
  std::vector<int64_t> sleeps_;
  std::vector<std::string> fatals_;
};

TEST_F(RegistrationProcessTest, UnavailableThreeTimesThenRegistered) {
  ASSERT_TRUE(sim_->AddFault(
      {{"method", "POST"}, {"path", "/api/ferrant/register"}, {"status", 503}, {"count", 3}}));
  auto config = Config(sim_->token());
  ASSERT_TRUE(RegisterFerrant(commons::Context::Background(), *config, "7.1.0", Options()));
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{0, 2, 4}));
  EXPECT_TRUE(Logged("ferrant registered successfully."));
  EXPECT_TRUE(Logged("proxy configuration not detected. using direct http"));
  auto calls = RegisterCalls();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) {
    EXPECT_EQ(call["method"], "POST");
    EXPECT_EQ(JournalHeader(call, "Authorization"), sim_->Bearer());
    EXPECT_EQ(JournalHeader(call, "Content-Type"), "application/json");
    auto body = nlohmann::json::parse(call["body"].get<std::string>());
    EXPECT_EQ(body["internalBaseUrl"], "http://localhost:9000");
    EXPECT_EQ(body["externalBaseUrl"], "http://localhost:9000");
    EXPECT_EQ(body["version"], "7.1.0");
  }
  EXPECT_TRUE(httpclient::ExternalClient());
  EXPECT_TRUE(fatals_.empty());
}

TEST_F(RegistrationProcessTest, UnauthorizedTokenIsFatal) {
  auto config = Config("wrong-token");
  EXPECT_FALSE(RegisterFerrant(commons::Context::Background(), *config, "7.1.0", Options()));
  ASSERT_EQ(fatals_.size(), 1u);
  EXPECT_EQ(fatals_[0], "ferrant token is unauthorized or invalid. Aborting");
  EXPECT_EQ(RegisterCalls().size(), 1u);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_FALSE(httpclient::ExternalClient());
}

TEST_F(RegistrationProcessTest, ExternalClientGoesThroughTheProxyOfTheReply) {
  // The sim plays the proxy too; the target's port has no listener, so only the proxy answers.
  const std::string target = "http://127.0.0.1:1/api/system/service_id";
  struct Case {
    nlohmann::ordered_json proxy;
    std::optional<std::string> authorization;
  };
  const std::vector<Case> cases = {
      {{{"host", "127.0.0.1"}, {"port", sim_->port()}, {"username", "u"}, {"password", "p"}},
       "Basic dTpw"},
      {{{"host", "127.0.0.1"}, {"port", sim_->port()}, {"username", "u"}}, std::nullopt},
  };
  auto config = Config(sim_->token());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.proxy.dump());
    httpclient::ResetClientsForTest();
    httpclient::InitInternalClient(false, 0);
    ASSERT_TRUE(sim_->Configure({{"register_reply", {{"defaultProxy", tc.proxy}}}}));
    ASSERT_TRUE(RegisterFerrant(commons::Context::Background(), *config, "7.1.0", Options()));
    EXPECT_TRUE(
        Logged("ferrant is using proxy server: http://127.0.0.1:" + std::to_string(sim_->port())));

    ASSERT_TRUE(sim_->Reset());
    auto external = httpclient::ExternalClient();
    ASSERT_TRUE(external) << external.error().message();
    const std::map<std::string, std::string> headers = {{"Authorization", sim_->Bearer()}};
    auto reply =
        (*external)->DoRequest(commons::Context::Background(), httpclient::CallKind::kTransfer,
                               "GET", target, nullptr, std::nullopt, &headers, 0);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    reply->body->Close();
    auto journal = sim_->Journal();
    ASSERT_TRUE(journal);
    ASSERT_EQ(journal->size(), 1u);
    const auto& entry = (*journal)[0];
    EXPECT_TRUE(entry["absolute_form"].get<bool>());
    EXPECT_EQ(entry["target"].get<std::string>(), target);
    EXPECT_EQ(JournalHeader(entry, "Proxy-Authorization"), tc.authorization);
  }
  EXPECT_TRUE(fatals_.empty());
}

}  // namespace
}  // namespace ferrant::services::registration
