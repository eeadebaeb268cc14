#include "ferrant/server/ferrant.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/io/reader.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/httpclient/httpclient_testutil.h"
#include "ferrant/log/service_logger.h"

namespace ferrant::server {
namespace {

using blob::testing::CapturingLogger;

class FakeDepoConfig final : public config::DepoConfig {
 public:
  std::string baseUrl = "http://127.0.0.1:1/depotry/";
  std::string GetAccessToken() const override { return "tok"; }
  std::string GetBaseUrl() const override { return baseUrl; }
  std::string GetNodeId() const override { return "node"; }
  commons::Status Load() override { return {}; }
  commons::Status Reload() override { return {}; }
};

class Body final : public httpclient::ResponseBody {
 public:
  explicit Body(std::string text) : reader_(std::move(text)) {}
  commons::Result<size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }
  void Close() override {}

 private:
  commons::io::StringReader reader_;
};

// Answers from a script: status 0 is a transport failure.
class ScriptedClient final : public httpclient::HttpClient {
 public:
  std::deque<std::pair<int, std::string>> script;
  std::vector<std::string> urls;
  std::vector<std::string> auths;

  commons::Result<httpclient::Response> DoRequest(const commons::Context&,
                                                  httpclient::CallKind kind,
                                                  std::string_view method, std::string_view url,
                                                  commons::io::ReaderPtr, std::optional<int64_t>,
                                                  const std::map<std::string, std::string>* headers,
                                                  int retry) override {
    EXPECT_EQ(kind, httpclient::CallKind::kControl);
    EXPECT_EQ(method, "GET");
    EXPECT_EQ(retry, 0);
    urls.emplace_back(url);
    auths.push_back(headers->at("Authorization"));
    if (script.empty()) throw std::runtime_error("lookup does not end");
    auto [status, body] = script.front();
    script.pop_front();
    if (status == 0) return commons::Unexpected(commons::Errorf("dial tcp: refused"));
    httpclient::Response reply;
    reply.status = status;
    reply.body = std::make_unique<Body>(body);
    return reply;
  }
  commons::Result<httpclient::Response> Do(const commons::Context&, httpclient::Request,
                                           int) override {
    return commons::Unexpected(commons::Errorf("not used"));
  }
};

class ServiceIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<CapturingLogger>();
    previous_ = log::SetServiceLogger(logger_);
    auto depo = std::make_unique<FakeDepoConfig>();
    depo_ = depo.get();
    auto holder = commons::sysconfig::Load(
        "/nonexistent/system.yaml", commons::sysconfig::WithDefaultValues(config::DefaultValues()),
        commons::sysconfig::WithLogger(logger_));
    config_ = config::NewUnifiedConfigFrom(
        std::move(depo), config::NewUnifiedFerrantInternalConfig(holder, "/etc", "/data"));
  }
  void TearDown() override { log::SetServiceLogger(previous_); }

  commons::Status Run() {
    ServiceIdOptions o;
    o.client = &client_;
    o.sleep = [this](std::chrono::seconds d) { sleeps_.push_back(d.count()); };
    o.fatal = [this](const std::string& m) { fatals_.push_back(m); };
    return calcAndSetServiceId(commons::Context::Background(), *config_, o);
  }
  std::string Logged(commons::log::Level level, std::string_view start) const {
    for (const auto& l : logger_->Lines()) {
      if (l.level == level && l.text.starts_with(start)) return l.text;
    }
    return "";
  }

  std::shared_ptr<CapturingLogger> logger_;
  commons::log::LoggerPtr previous_;
  FakeDepoConfig* depo_ = nullptr;
  config::AppConfigPtr config_;
  ScriptedClient client_;
  std::vector<int64_t> sleeps_;
  std::vector<std::string> fatals_;
};

TEST_F(ServiceIdTest, ASilentDepotryIsAskedAgainUntilTheServiceStops) {
  httpclient::testing::LoopbackPort depotry(httpclient::testing::LoopbackPort::Mode::kSilent);
  depo_->baseUrl = depotry.Url("/depotry/");
  auto client = httpclient::testing::ImpatientClient(std::chrono::milliseconds(300));
  auto [ctx, cancel] = commons::WithCancel(commons::Context::Background());
  ServiceIdOptions o;
  o.client = client.get();
  int pauses = 0;
  o.sleep = [&pauses, cancel = cancel](std::chrono::seconds) {
    if (++pauses == 2) cancel();
  };
  o.fatal = [this](const std::string& m) { fatals_.push_back(m); };

  auto status = calcAndSetServiceId(ctx, *config_, o);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(commons::kinds::kCancelled)) << status.error().message();
  EXPECT_EQ(pauses, 2) << "each silent attempt ends at its deadline and is retried";
  EXPECT_NE(Logged(commons::log::Level::kError, "Error retrieving service id from Depotry"), "");
  EXPECT_EQ(config_->GetFerrantInternalConfig().GetServiceId(), "");
  EXPECT_TRUE(fatals_.empty());
}

TEST_F(ServiceIdTest, RefusedAnswersAreAskedAgainUntilAnAcceptedId) {
  std::string longPage(300, 'x');
  client_.script = {{0, ""},
                    {404, longPage},
                    {200, "other@abc"},
                    {200, "tvdep@abc\n"},
                    {200, "tvdep@"},
                    {200, "tvdep@a@b"},
                    {200, "tvdep@" + std::string(95, 'a')},
                    {200, "tvdep@abc"}};
  ASSERT_TRUE(Run());

  EXPECT_EQ(config_->GetFerrantInternalConfig().GetServiceId(), "tvmove@abc");
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{0, 2, 4, 6, 8, 10, 12}));
  ASSERT_EQ(client_.urls.size(), 8u);
  EXPECT_EQ(client_.urls[0], "http://127.0.0.1:1/depotry/api/system/service_id");
  EXPECT_EQ(client_.auths[0], "Bearer tok");
  EXPECT_EQ(Logged(commons::log::Level::kWarn, "Received response from"),
            "Received response from http://127.0.0.1:1/depotry/api/system/service_id with code "
            "404 Not Found and body " +
                std::string(100, 'x'));
  EXPECT_NE(Logged(commons::log::Level::kError, "Error retrieving service id from Depotry "), "");
  // The id as Depotry sent it: the service log's line writer escapes control characters.
  EXPECT_EQ(Logged(commons::log::Level::kInfo, "Invalid Depotry service id:"),
            "Invalid Depotry service id: other@abc");
  EXPECT_TRUE(fatals_.empty());
}

TEST_F(ServiceIdTest, UnparsableBaseUrlIsFatal) {
  depo_->baseUrl = "http://[bad";
  EXPECT_FALSE(Run());
  EXPECT_EQ(fatals_, (std::vector<std::string>{"Invalid Depotry base url"}));
  EXPECT_TRUE(client_.urls.empty());
}

TEST(ServiceIdRules, AcceptanceAndPauses) {
  struct Case {
    std::string id;
    bool accepted;
  } cases[] = {
      {"tvdep@abc", true},
      {"tvdep@A_b-9", true},
      {"tvdep@" + std::string(94, 'a'), true},  // 100 bytes
      {"tvdep@" + std::string(95, 'a'), false},
      {"tvdep@", false},
      {" tvdep@abc", false},
      {"tvdep@abc ", false},
      {"tvdep@a.b", false},
      {"TVDEP@abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAcceptedDepotryServiceId(c.id), c.accepted) << c.id;

  EXPECT_EQ(OwnServiceId("tvdep@abc"), "tvmove@abc");
  EXPECT_EQ(ServiceIdRetryPause(0).count(), 0);
  EXPECT_EQ(ServiceIdRetryPause(29).count(), 58);
  EXPECT_EQ(ServiceIdRetryPause(30).count(), 60);
  EXPECT_EQ(ServiceIdRetryPause(1000).count(), 60);
  EXPECT_EQ(*ServiceIdUrl("http://h:1"), "http://h:1/api/system/service_id");
  EXPECT_EQ(*ServiceIdUrl("http://h:1/a/b/"), "http://h:1/a/b/api/system/service_id");
}

}  // namespace
}  // namespace ferrant::server
