#include "ferrant/config/app_config.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/log/service_logger.h"

namespace ferrant::config {
namespace {

using blob::testing::CapturingLogger;
using commons::sysconfig::testutil::ScopedEnv;
using commons::sysconfig::testutil::TempDir;

class AppConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<CapturingLogger>();
    previous_ = log::SetServiceLogger(logger_);
    WriteConnectionFile("baseUrl: http://127.0.0.1:1/depotry\naccessToken: secret-token\n");
    WriteSystemYaml("");
  }
  void TearDown() override { log::SetServiceLogger(previous_); }

  void WriteConnectionFile(const std::string& content) {
    dir_.Write("etc/ferrant/ferrant.depotry.yaml", content);
  }
  void WriteSystemYaml(const std::string& content) {
    systemYaml_ = dir_.Write("etc/system.yaml", content);
  }
  AppConfigPtr Build() {
    return NewUnifiedConfig(dir_.path() + "/etc/ferrant", dir_.path() + "/data/ferrant",
                            systemYaml_, [this](const std::string& m) { fatals_.push_back(m); });
  }
  bool Logged(commons::log::Level level, std::string_view text) const {
    for (const auto& l : logger_->Lines()) {
      if (l.level == level && l.text == text) return true;
    }
    return false;
  }

  ScopedEnv env_;
  TempDir dir_;
  std::string systemYaml_;
  std::vector<std::string> fatals_;
  std::shared_ptr<CapturingLogger> logger_;
  commons::log::LoggerPtr previous_;
};

TEST_F(AppConfigTest, DefaultsWhenNothingIsSet) {
  auto config = Build();
  const auto& c = config->GetFerrantInternalConfig();
  EXPECT_EQ(c.GetBlobStoreType(), "dpst");
  EXPECT_EQ(c.GetInternalPort(), 8048);
  EXPECT_EQ(c.GetInternalURL(), "http://localhost:8048");
  EXPECT_EQ(c.GetExternalURL(), "http://localhost:8048");
  EXPECT_EQ(c.GetAuthProvider(), "dpst");
  EXPECT_EQ(c.GetLogLevel(), "info");
  EXPECT_EQ(c.GetTrafficLogMaxFileSizeMb(), 25);
  EXPECT_EQ(c.GetTrafficLogMaxFiles(), 10);
  EXPECT_EQ(c.GetTrafficLogRotationIntervalSecs(), 0);
  EXPECT_TRUE(c.GetTrafficLogCompress());
  EXPECT_EQ(c.GetTrafficLogKeepLastDecompressed(), 0);
  EXPECT_EQ(c.GetTrafficLogIntervalSecs(), 3);
  EXPECT_EQ(c.GetTrafficEventsChannelSize(), 1000);
  EXPECT_FALSE(c.IsSkipVerifyCertificate());
  EXPECT_EQ(c.GetProfilingListenPort(), 8041);
  EXPECT_TRUE(c.IsProfilingEnabled());
  EXPECT_EQ(c.GetProfilingListenHost(), "localhost");
  EXPECT_EQ(c.GetTxDirCleanUpAgeInSeconds(), 2592000);
  EXPECT_EQ(c.GetTxDirCleanUpIntervalInSeconds(), 3600);
  EXPECT_EQ(c.GetMaxConnectionsPerHostInternalClient(), 50);
  EXPECT_EQ(c.GetSizeOfBulkSendingBytes(), 8000000);
  EXPECT_EQ(c.GetHttpClientStallTimeoutSecs(), 60);
  EXPECT_FALSE(c.IsP2pTrackerEnabled());
  EXPECT_EQ(c.GetP2pTrackerInternalPort(), 8851);
  EXPECT_EQ(c.GetRouterUrl(), "http://localhost:8046");
  EXPECT_EQ(c.GetTxDir(), dir_.path() + "/data/ferrant/tx");
  EXPECT_EQ(c.GetBlobStoreDiskPath(), dir_.path() + "/data/ferrant/blobstore");
  EXPECT_EQ(c.GetHomeEtc(), dir_.path() + "/etc/ferrant");
  EXPECT_EQ(c.GetHttpMaxConnections(), 256);
  EXPECT_EQ(c.GetHttpIdleTimeoutSecs(), 60);
  EXPECT_EQ(c.GetHttpHeaderTimeoutSecs(), 30);
  EXPECT_EQ(c.GetServiceId(), "");
  EXPECT_EQ(config->GetDepoConfig().GetAccessToken(), "secret-token");
  EXPECT_TRUE(fatals_.empty());
}

TEST_F(AppConfigTest, FileAndEnvironmentOverrideDefaultsAtEveryRead) {
  WriteSystemYaml(
      "ferrant:\n  port: 9000\n  authProvider: None\n  profiling:\n    allowedHost: all\n"
      "router:\n  enabled: \"TRUE\"\n");
  auto config = Build();
  const auto& c = config->GetFerrantInternalConfig();
  EXPECT_EQ(c.GetInternalURL(), "http://localhost:9000");
  EXPECT_EQ(c.GetExternalURL(), "http://localhost:9000");
  EXPECT_EQ(c.GetAuthProvider(), "");
  EXPECT_EQ(c.GetProfilingListenHost(), "");
  EXPECT_EQ(c.GetRouterUrl(), "");

  // Read at each call: a variable set afterwards takes effect and wins over the file.
  env_.Set("TV_FERRANT_PORT", "9100");
  env_.Set("TV_FERRANT_AUTHPROVIDER", "none");
  env_.Set("TV_FERRANT_EXTERNALURL", "https://ferrant.example:443/x");
  env_.Set("TV_FERRANT_MAX_CONNECTIONS_PER_HOST_INTERNAL_CLIENT", "many");
  env_.Set("TV_ROUTER_ENABLED", "true");
  env_.Set("TV_ROUTER_ENTRYPOINTS_INTERNALPORT", "8999");
  EXPECT_EQ(c.GetInternalURL(), "http://localhost:9100");
  EXPECT_EQ(c.GetExternalURL(), "https://ferrant.example:443/x");
  EXPECT_EQ(c.GetAuthProvider(), "dpst");
  EXPECT_EQ(c.GetMaxConnectionsPerHostInternalClient(), 0);
  EXPECT_EQ(c.GetRouterUrl(), "http://localhost:8999");
  EXPECT_TRUE(fatals_.empty());

  config->GetFerrantInternalConfig().SetServiceId("tvmove@abc");
  EXPECT_EQ(c.GetServiceId(), "tvmove@abc");
}

TEST_F(AppConfigTest, GettersEndTheProcessOnBadValues) {
  using Getter = std::function<void(const FerrantInternalConfig&)>;
  struct Case {
    std::string env;
    std::string value;
    Getter get;
    std::string fatal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"TV_FERRANT_LOGGING_TRAFFIC_MAXFILESIZEMB", "0",
       [](auto& c) { c.GetTrafficLogMaxFileSizeMb(); },
       "TrafficLogMaxFileSizeMb must be a positive integer"},
      {"TV_FERRANT_LOGGING_TRAFFIC_MAXFILESIZEMB", "-1",
       [](auto& c) { c.GetTrafficLogMaxFileSizeMb(); },
       "TrafficLogMaxFileSizeMb must be a positive integer"},
      {"TV_FERRANT_LOGGING_TRAFFIC_MAXFILES", "0", [](auto& c) { c.GetTrafficLogMaxFiles(); },
       "TrafficLogMaxFiles must be a positive integer"},
      {"TV_FERRANT_LOGGING_TRAFFIC_ROTATIONINTERVALSECS", "0",
       [](auto& c) { c.GetTrafficLogRotationIntervalSecs(); }, ""},
      {"TV_FERRANT_LOGGING_TRAFFIC_ROTATIONINTERVALSECS", "-1",
       [](auto& c) { c.GetTrafficLogRotationIntervalSecs(); },
       "TrafficLogRotationIntervalSecs must be a positive integer"},
      {"TV_FERRANT_LOGGING_TRAFFIC_KEEPLASTDECOMPRESSED", "x",
       [](auto& c) { c.GetTrafficLogKeepLastDecompressed(); },
       "TrafficKeepLastDecompressed must be a positive integer"},
      {"TV_FERRANT_LOGGING_TRAFFIC_INTERVALSECS", "0",
       [](auto& c) { c.GetTrafficLogIntervalSecs(); },
       "TrafficLogIntervalSecs must be a positive integer"},
      {"TV_FERRANT_LOGGING_TRAFFIC_EVENTSCHANNELSIZE", "0",
       [](auto& c) { c.GetTrafficEventsChannelSize(); },
       "TrafficEventsChannelSize must be a positive integer"},
      {"TV_FERRANT_PORT", "abc", [](auto& c) { c.GetInternalPort(); }, "Illegal port: 0"},
      {"TV_FERRANT_PORT", "70000", [](auto& c) { c.GetInternalPort(); }, "Illegal port: 70000"},
      {"TV_FERRANT_PORT", "+9000", [](auto& c) { c.GetInternalPort(); }, ""},
      {"TV_FERRANT_P2P_TRACKER_INTERNAL_PORT", "0", [](auto& c) { c.GetP2pTrackerInternalPort(); },
       "Illegal port: 0"},
      {"TV_FERRANT_PROFILING_PORT", "-5", [](auto& c) { c.GetProfilingListenPort(); },
       "Illegal profiling port: -5"},
      {"TV_FERRANT_TLS_SKIPVERIFYCERTIFICATE", "yes", [](auto& c) { c.IsSkipVerifyCertificate(); },
       "Could not parse value of skipVerifyCertificate configuration: yes"},
      {"TV_FERRANT_TLS_SKIPVERIFYCERTIFICATE", "T", [](auto& c) { c.IsSkipVerifyCertificate(); },
       ""},
      {"TV_FERRANT_PROFILING_ENABLED", "on", [](auto& c) { c.IsProfilingEnabled(); },
       "Could not parse value of profilingDisabled configuration: on"},
      {"TV_FERRANT_P2P_TRACKER_ENABLED", "maybe", [](auto& c) { c.IsP2pTrackerEnabled(); },
       "Error reading configuration p2p.tracker.enabled: false"},
      {"TV_FERRANT_LOGGING_TRAFFIC_COMPRESS", "zip", [](auto& c) { c.GetTrafficLogCompress(); },
       "Could not parse value of traffic log compress configuration: zip"},
      {"TV_FERRANT_TXDIR_CLEANUPAGESECS", "1d", [](auto& c) { c.GetTxDirCleanUpAgeInSeconds(); },
       "Error reading configuration txDirCleanUpAgeInSeconds: 0"},
      {"TV_FERRANT_TXDIR_CLEANUPINTERVALSECS", "",
       [](auto& c) { c.GetTxDirCleanUpIntervalInSeconds(); },
       "Error reading configuration txDirCleanUpIntervalInSeconds: 0"},
      {"TV_FERRANT_HTTPCLIENT_STALLTIMEOUTSECS", "0",
       [](auto& c) { c.GetHttpClientStallTimeoutSecs(); },
       "HttpClientStallTimeoutSecs must be a positive integer"},
      {"TV_FERRANT_HTTPCLIENT_STALLTIMEOUTSECS", "2",
       [](auto& c) { c.GetHttpClientStallTimeoutSecs(); }, ""},
      {"TV_FERRANT_HTTP_MAXCONNECTIONS", "0", [](auto& c) { c.GetHttpMaxConnections(); },
       "HttpMaxConnections must be a positive integer"},
      {"TV_FERRANT_HTTP_IDLETIMEOUTSECS", "0", [](auto& c) { c.GetHttpIdleTimeoutSecs(); }, ""},
      {"TV_FERRANT_HTTP_IDLETIMEOUTSECS", "1m", [](auto& c) { c.GetHttpIdleTimeoutSecs(); },
       "HttpIdleTimeoutSecs must be a non-negative integer"},
      {"TV_FERRANT_HTTP_HEADERTIMEOUTSECS", "-1", [](auto& c) { c.GetHttpHeaderTimeoutSecs(); },
       "HttpHeaderTimeoutSecs must be a non-negative integer"},
      {"TV_FERRANT_SIZE_OF_BULK_SENDING_BYTES", "99999999999999999999",
       [](auto& c) { c.GetSizeOfBulkSendingBytes(); },
       "Error reading configuration size.of.bulk.sending.bytes: 0"},
  };
  auto config = Build();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.env + "=" + tc.value);
    fatals_.clear();
    ScopedEnv scoped;
    scoped.Set(tc.env, tc.value);
    tc.get(config->GetFerrantInternalConfig());
    if (tc.fatal.empty()) {
      EXPECT_TRUE(fatals_.empty()) << fatals_.front();
    } else {
      ASSERT_EQ(fatals_.size(), 1u);
      EXPECT_EQ(fatals_[0].rfind(tc.fatal, 0), 0u) << fatals_[0];
    }
  }
}

TEST_F(AppConfigTest, ValidateRulesInOrder) {
  struct Case {
    std::string systemYaml;
    std::string connectionFile;
    std::string error;  // empty: valid
  };
  const std::string good = "baseUrl: http://127.0.0.1:1/depotry\naccessToken: t\n";
  const std::vector<Case> cases = {
      {"ferrant:\n  blobStoreType: s3\n", good, "blobStoreType value is illegal"},
      // The store type is checked before the connection file.
      {"ferrant:\n  blobStoreType: s3\n", "", "blobStoreType value is illegal"},
      {"", "", "Depotry baseUrl or accessToken value was not provided or too short"},
      {"", "baseUrl: http://h\n",
       "Depotry baseUrl or accessToken value was not provided or too short"},
      {"ferrant:\n  blobStoreType: fs\n", "", ""},
      {"ferrant:\n  blobStoreType: fs\n", "baseUrl: \"http://h:port/\"\n",
       "Depotry baseUrl is invalid"},
      {"", "baseUrl: \"http://h/%zz\"\naccessToken: t\n", "Depotry baseUrl is invalid"},
      {"", "baseUrl: \":8081/x\"\naccessToken: t\n", "Depotry baseUrl is invalid"},
      {"", "baseUrl: depotry/relative\naccessToken: t\n", ""},
      {"ferrant:\n  internalUrl: \"http://a b\"\n", good, "internalUrl is invalid"},
      {"ferrant:\n  externalUrl: \"http://[::1\"\n", good, "externalUrl is invalid"},
      {"ferrant:\n  authProvider: None\n", good, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.systemYaml + " | " + tc.connectionFile);
    WriteSystemYaml(tc.systemYaml);
    WriteConnectionFile(tc.connectionFile);
    auto valid = Validate(*Build());
    if (tc.error.empty()) {
      EXPECT_TRUE(valid) << valid.error().message();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().message(), tc.error);
    }
  }
  EXPECT_TRUE(Logged(commons::log::Level::kError, "No authentication provider was set"));
}

TEST_F(AppConfigTest, NewAppConfigReportsValidationErrorsAsFatal) {
  WriteSystemYaml("ferrant:\n  blobStoreType: s3\n");
  auto config = NewAppConfig(dir_.path() + "/etc/ferrant", dir_.path() + "/data/ferrant",
                             systemYaml_, [this](const std::string& m) { fatals_.push_back(m); });
  EXPECT_EQ(config, nullptr);
  ASSERT_EQ(fatals_.size(), 1u);
  EXPECT_EQ(fatals_[0], "Configuration validation error: blobStoreType value is illegal");

  fatals_.clear();
  WriteSystemYaml("");
  EXPECT_NE(NewAppConfig(dir_.path() + "/etc/ferrant", dir_.path() + "/data/ferrant", systemYaml_,
                         [this](const std::string& m) { fatals_.push_back(m); }),
            nullptr);
  EXPECT_TRUE(fatals_.empty());
  for (const auto& l : logger_->Lines()) {
    EXPECT_EQ(l.text.find("secret-token"), std::string::npos) << l.text;
  }
}

}  // namespace
}  // namespace ferrant::config
