#include "ferrant/services/registration/registration.h"

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commons/io/reader.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/httpclient/httpclient_testutil.h"
#include "ferrant/log/service_logger.h"

namespace ferrant::services::registration {
namespace {

using blob::testing::CapturingLogger;
using commons::sysconfig::testutil::ScopedEnv;

class FakeDepoConfig final : public config::DepoConfig {
 public:
  std::string baseUrl = "http://127.0.0.1:1/depotry";
  std::string token = "t0";
  std::string GetAccessToken() const override { return token; }
  std::string GetBaseUrl() const override { return baseUrl; }
  std::string GetNodeId() const override { return "node"; }
  commons::Status Load() override { return {}; }
  commons::Status Reload() override { return {}; }
};

class Body final : public httpclient::ResponseBody {
 public:
  Body(std::string text, bool fail) : reader_(std::move(text)), fail_(fail) {}
  commons::Result<size_t> Read(std::span<char> buf) override {
    if (fail_) return commons::Unexpected(commons::Errorf("connection reset"));
    return reader_.Read(buf);
  }
  void Close() override {}

 private:
  commons::io::StringReader reader_;
  bool fail_;
};

// Answers from a script; each request's headers and body are kept.
class ScriptedClient final : public httpclient::HttpClient {
 public:
  struct Reply {
    int status = 0;  // 0: transport failure
    std::string body;
    bool unreadable = false;
  };
  struct Sent {
    std::string url;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  std::deque<Reply> script;
  std::vector<Sent> sent;
  // Runs before each answer (changes the token between attempts).
  std::function<void()> before;

  commons::Result<httpclient::Response> DoRequest(
      const commons::Context&, httpclient::CallKind kind, std::string_view method,
      std::string_view url, commons::io::ReaderPtr body, std::optional<int64_t>,
      const std::map<std::string, std::string>* headers, int) override {
    EXPECT_EQ(kind, httpclient::CallKind::kControl);
    EXPECT_EQ(method, "POST");
    Sent s{std::string(url), *headers, {}};
    char buf[4096];
    for (;;) {
      auto n = body->Read(buf);
      if (!n || *n == 0) break;
      s.body.append(buf, *n);
    }
    sent.push_back(std::move(s));
    if (before) before();
    if (script.empty()) {
      ADD_FAILURE() << "unexpected request";
      return commons::Unexpected(commons::Errorf("no script"));
    }
    Reply r = script.front();
    script.pop_front();
    if (r.status == 0) return commons::Unexpected(commons::Errorf("dial tcp: refused"));
    httpclient::Response reply;
    reply.status = r.status;
    reply.body = std::make_unique<Body>(r.body, r.unreadable);
    return reply;
  }
  commons::Result<httpclient::Response> Do(const commons::Context&, httpclient::Request,
                                           int) override {
    return commons::Unexpected(commons::Errorf("not used"));
  }
};

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<CapturingLogger>();
    previous_ = log::SetServiceLogger(logger_);
    env_.Set("TV_FERRANT_PORT", "9000");
    auto depo = std::make_unique<FakeDepoConfig>();
    depo_ = depo.get();
    auto holder = commons::sysconfig::Load(
        "/nonexistent/system.yaml", commons::sysconfig::WithDefaultValues(config::DefaultValues()),
        commons::sysconfig::WithLogger(logger_));
    config_ = config::NewUnifiedConfigFrom(
        std::move(depo), config::NewUnifiedFerrantInternalConfig(holder, "/etc", "/data"));
  }
  void TearDown() override { log::SetServiceLogger(previous_); }

  RegistrationOptions Options() {
    RegistrationOptions o;
    o.client = &client_;
    o.sleep = [this](std::chrono::seconds d) {
      sleeps_.push_back(d.count());
      // A task that never ends would hang the test run.
      if (sleeps_.size() > 50) throw std::runtime_error("registration does not end");
    };
    o.fatal = [this](const std::string& m) { fatals_.push_back(m); };
    o.initExternalClient = [this](bool verify, bool used, const httpclient::ProxySettings& p) {
      EXPECT_TRUE(verify);
      inits_.push_back({used, p});
    };
    return o;
  }
  bool Logged(commons::log::Level level, std::string_view text) const {
    for (const auto& l : logger_->Lines()) {
      if (l.level == level && l.text == text) return true;
    }
    return false;
  }

  ScopedEnv env_;
  std::shared_ptr<CapturingLogger> logger_;
  commons::log::LoggerPtr previous_;
  FakeDepoConfig* depo_ = nullptr;
  config::AppConfigPtr config_;
  ScriptedClient client_;
  std::vector<int64_t> sleeps_;
  std::vector<std::string> fatals_;
  std::vector<std::pair<bool, httpclient::ProxySettings>> inits_;
};

TEST_F(RegistrationTest, ASilentDepotryIsAskedAgainUntilTheServiceStops) {
  httpclient::testing::LoopbackPort depotry(httpclient::testing::LoopbackPort::Mode::kSilent);
  depo_->baseUrl = depotry.Url("/depotry");
  auto client = httpclient::testing::ImpatientClient(std::chrono::milliseconds(300));
  auto [ctx, cancel] = commons::WithCancel(commons::Context::Background());
  auto o = Options();
  o.client = client.get();
  o.sleep = [this, cancel = cancel](std::chrono::seconds d) {
    sleeps_.push_back(d.count());
    if (sleeps_.size() == 2) cancel();
  };

  auto status = RegisterFerrant(ctx, *config_, "v", o);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(commons::kinds::kCancelled)) << status.error().message();
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{0, 2})) << "each silent attempt ends and is retried";
  EXPECT_TRUE(
      Logged(commons::log::Level::kError, "something went wrong during registration. Retrying..."));
  EXPECT_TRUE(inits_.empty());
  EXPECT_TRUE(fatals_.empty());
}

TEST_F(RegistrationTest, RetriesUntilAcceptedWithGrowingPausesAndFreshToken) {
  client_.script = {
      {503, "", false}, {0, "", false}, {403, "", false}, {500, "boom", false}, {200, "{}", false}};
  int attempt = 0;
  client_.before = [&] { depo_->token = "t" + std::to_string(++attempt); };
  ASSERT_TRUE(RegisterFerrant(commons::Context::Background(), *config_, "7.1.0", Options()));

  EXPECT_EQ(sleeps_, (std::vector<int64_t>{0, 2, 4, 6}));
  ASSERT_EQ(client_.sent.size(), 5u);
  for (size_t i = 0; i < client_.sent.size(); ++i) {
    const auto& s = client_.sent[i];
    EXPECT_EQ(s.url, "http://127.0.0.1:1/depotry/api/ferrant/register");
    EXPECT_EQ(s.headers.at("Authorization"), "Bearer t" + std::to_string(i));
    EXPECT_EQ(s.headers.at("Content-Type"), "application/json");
    EXPECT_EQ(
        s.body,
        R"({"internalBaseUrl":"http://localhost:9000","externalBaseUrl":"http://localhost:9000","version":"7.1.0"})");
  }
  EXPECT_TRUE(Logged(commons::log::Level::kWarn, "Depotry is unavailable. Retrying..."));
  EXPECT_TRUE(
      Logged(commons::log::Level::kError, "something went wrong during registration. Retrying..."));
  EXPECT_TRUE(Logged(commons::log::Level::kError, "failed to register with status code: 500 "));
  EXPECT_TRUE(Logged(commons::log::Level::kError, "boom"));
  EXPECT_TRUE(Logged(commons::log::Level::kInfo, "ferrant registered successfully."));
  ASSERT_EQ(inits_.size(), 1u);
  EXPECT_FALSE(inits_[0].first);
  EXPECT_TRUE(fatals_.empty());
  for (const auto& l : logger_->Lines()) {
    EXPECT_EQ(l.text.find("Bearer"), std::string::npos) << l.text;
  }
}

TEST_F(RegistrationTest, FatalConditionsStopTheTask) {
  struct Case {
    std::string baseUrl;
    ScriptedClient::Reply reply;
    std::string fatal;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1",
       {401, "", false},
       "ferrant token is unauthorized or invalid. Aborting"},
      {"http://127.0.0.1:1", {200, "", true}, "Failed to read registration response"},
      {"http://127.0.0.1:1",
       {200, "not json", false},
       "registration response can't be read from: "},
      {"http://127.0.0.1:1",
       {200, R"({"defaultProxy":{"host":"h","port":"80"}})", false},
       "registration response can't be read from: "},
      {"http://h:port/", {}, "Invalid Depotry base url"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.fatal);
    fatals_.clear();
    inits_.clear();
    sleeps_.clear();
    depo_->baseUrl = tc.baseUrl;
    client_.script.clear();
    if (tc.reply.status != 0) client_.script.push_back(tc.reply);
    auto status = RegisterFerrant(commons::Context::Background(), *config_, "v", Options());
    EXPECT_FALSE(status);
    ASSERT_EQ(fatals_.size(), 1u);
    EXPECT_EQ(fatals_[0].rfind(tc.fatal, 0), 0u) << fatals_[0];
    EXPECT_TRUE(inits_.empty());
    EXPECT_TRUE(sleeps_.empty());
  }
}

TEST_F(RegistrationTest, ProxyOfTheReply) {
  struct Case {
    std::string reply;
    bool used;
    httpclient::ProxySettings settings;
    std::string log;
  };
  const std::vector<Case> cases = {
      {R"({"externalUrl":"x","defaultProxy":null,"serviceId":"s"})",
       false,
       {},
       "proxy configuration not detected. using direct http"},
      {R"({"defaultProxy":{"host":"proxy.local","port":0}})",
       false,
       {},
       "proxy configuration not detected. using direct http"},
      {R"({"defaultProxy":{"host":"","port":3128}})",
       false,
       {},
       "proxy configuration not detected. using direct http"},
      {R"({"defaultProxy":{"host":"proxy.local","port":3128,"username":"u"}})",
       true,
       {"http://proxy.local:3128", "", ""},
       "proxy configured with no authentication"},
      {R"({"defaultProxy":{"host":"proxy.local","port":3128,"username":"d:u@x","password":"p/w@"}})",
       true,
       {"http://proxy.local:3128", "d:u@x", "p/w@"},
       "basic authentication will be used against proxy server"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply);
    inits_.clear();
    client_.script = {{200, tc.reply, false}};
    ASSERT_TRUE(RegisterFerrant(commons::Context::Background(), *config_, "v", Options()));
    ASSERT_EQ(inits_.size(), 1u);
    EXPECT_EQ(inits_[0].first, tc.used);
    EXPECT_EQ(inits_[0].second.url, tc.settings.url);
    EXPECT_EQ(inits_[0].second.username, tc.settings.username);
    EXPECT_EQ(inits_[0].second.password, tc.settings.password);
    EXPECT_TRUE(Logged(commons::log::Level::kInfo, tc.log));
    if (tc.used) {
      EXPECT_TRUE(Logged(commons::log::Level::kInfo,
                         "ferrant is using proxy server: http://proxy.local:3128"));
    }
  }
  for (const auto& l : logger_->Lines()) {
    EXPECT_EQ(l.text.find("p/w@"), std::string::npos) << l.text;
  }
}

TEST(RegistrationUrlTest, JoinsTheRegisterPathToTheBasePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h:1", "http://h:1/api/ferrant/register"},
      {"http://h:1/", "http://h:1/api/ferrant/register"},
      {"https://h/depotry/", "https://h/depotry/api/ferrant/register"},
      {"http://h/a//b/../c?q=1", "http://h/a/c/api/ferrant/register?q=1"},
  };
  for (const auto& [base, want] : cases) {
    auto url = RegistrationUrl(base);
    ASSERT_TRUE(url) << base;
    EXPECT_EQ(*url, want);
  }
  EXPECT_FALSE(RegistrationUrl("http://h\n"));
}

TEST(RetryPauseTest, GrowsByTwoSecondsUpToAMinute) {
  EXPECT_EQ(RetryPause(0).count(), 0);
  EXPECT_EQ(RetryPause(1).count(), 2);
  EXPECT_EQ(RetryPause(29).count(), 58);
  EXPECT_EQ(RetryPause(30).count(), 60);
  EXPECT_EQ(RetryPause(1000).count(), 60);
}

}  // namespace
}  // namespace ferrant::services::registration
