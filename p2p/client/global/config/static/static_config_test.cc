#include "p2p/client/global/config/static/static_config_impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "p2p/client/global/config/config_testutil.h"

namespace p2p::client::config::static_config {
namespace {

using commons::log::Level;
using testutil::RecordingLogger;

class StaticConfigTest : public ::testing::Test {
 protected:
  // The file "p2p: peer:" with `lines` under it (each indented by four).
  void WritePeerSection(const std::vector<std::string>& lines) {
    std::string text = "p2p:\n  peer:\n";
    for (const std::string& line : lines) text += "    " + line + "\n";
    home_.WriteSystemYaml(text);
  }

  commons::Result<ClientConfigPtr> ParseNow() {
    return Parse(commons::Context::Background(), home_.Home(), logger_);
  }

  testutil::TempPeerHome home_;
  RecordingLogger logger_;
};

TEST_F(StaticConfigTest, NoFileAndNoEnvironmentGiveTheDefaults) {
  auto parsed = ParseNow();
  ASSERT_TRUE(parsed) << parsed.error().message();
  const ClientConfig& c = **parsed;
  EXPECT_EQ(c.GetTrackerUrl(), "localhost:8852");
  EXPECT_EQ(c.GetTrackerInitialConnectionUrl(), "localhost:8850");
  EXPECT_EQ(c.GetDepotryUrl(), "http://localhost:8081/depotry");
  EXPECT_EQ(c.GetDepotryUrlCore(), "http://localhost:8081");
  EXPECT_EQ(c.GetDepotryUrlExtension(), "/depotry");
  EXPECT_EQ(c.GetGrpcPort(), 8088);
  EXPECT_EQ(c.GetHttpPort(), 8089);
  EXPECT_EQ(c.GetSelfGroup(), "default-group");
  EXPECT_EQ(c.GetParentGroup(), "default-group");
  EXPECT_EQ(c.GetLogLevel(), "info");
  EXPECT_EQ(c.GetWatchFolder(), home_.Path() + "/var/data/peer/watch");
  EXPECT_EQ(c.GetStateFilePath(), home_.Path() + "/var/data/peer/state");
  EXPECT_EQ(c.GetTestFolderPath(), home_.Path() + "/var/data/peer/test");
  EXPECT_EQ(c.GetCertificatesFolderPath(), home_.Path() + "/var/etc/security/certificates");
  EXPECT_EQ(c.GetHttpClientMaxConnections(), 50);
  EXPECT_EQ(c.GetMaximumMessageSizeMb(), 2000);
  EXPECT_EQ(c.GetJoinKey(), "");
  EXPECT_EQ(c.GetAccessRootCertificate(), "");
  EXPECT_EQ(c.GetSelfGrpcAddress(), "");
  EXPECT_FALSE(c.GetHttp());
  EXPECT_FALSE(c.GetForceTls());
  EXPECT_FALSE(c.GetProfilingEnabled());
  EXPECT_TRUE(logger_.Find(Level::kError, "").empty());
}

TEST_F(StaticConfigTest, FileValuesAndTheirDerivedParts) {
  struct Case {
    std::vector<std::string> lines;
    std::function<void(const ClientConfig&)> check;
  };
  const std::vector<Case> cases = {
      {{"trackerUrl: 10.0.0.5:9000"},
       [](const ClientConfig& c) {
         EXPECT_EQ(c.GetTrackerInitialConnectionUrl(), "10.0.0.5:8850");
         EXPECT_EQ(c.GetDepotryUrl(), "http://10.0.0.5:8081/depotry");
         EXPECT_EQ(c.GetDepotryUrlCore(), "http://10.0.0.5:8081");
       }},
      {{"trackerUrl: 10.0.0.5"},
       [](const ClientConfig& c) {
         EXPECT_EQ(c.GetTrackerInitialConnectionUrl(), "10.0.0.5");
         EXPECT_EQ(c.GetDepotryUrl(), "http://10.0.0.5/depotry");
       }},
      {{"trackerUrl: 10.0.0.5:9000/base"},
       [](const ClientConfig& c) {
         EXPECT_EQ(c.GetTrackerInitialConnectionUrl(), "10.0.0.5:8850/base");
         EXPECT_EQ(c.GetDepotryUrl(), "http://10.0.0.5:8081/base/depotry");
         EXPECT_EQ(c.GetDepotryUrlExtension(), "/base/depotry");
       }},
      {{"trackerUrl: 10.0.0.5:9000", "trackerInitialConnectionUrl: 10.0.0.6:7000"},
       [](const ClientConfig& c) {
         EXPECT_EQ(c.GetTrackerInitialConnectionUrl(), "10.0.0.6:7000");
       }},
      {{"depotryUrl: https://10.0.0.7:8443/depotry"},
       [](const ClientConfig& c) {
         EXPECT_EQ(c.GetDepotryUrlCore(), "https://10.0.0.7:8443");
         EXPECT_EQ(c.GetDepotryUrlExtension(), "/depotry");
       }},
      {{"depotryUrl: http://10.0.0.7:8081"},
       [](const ClientConfig& c) {
         EXPECT_EQ(c.GetDepotryUrlCore(), "http://10.0.0.7:8081");
         EXPECT_EQ(c.GetDepotryUrlExtension(), "/");
       }},
      {{"depotryUrl: http://10.0.0.7:8081/depotry", "depotryUrlCore: http://elsewhere:1",
        "depotryUrlExtension: /elsewhere"},
       [](const ClientConfig& c) {
         EXPECT_EQ(c.GetDepotryUrlCore(), "http://10.0.0.7:8081");
         EXPECT_EQ(c.GetDepotryUrlExtension(), "/depotry");
       }},
      {{"port: 0", "httpPort: 0", "logLevel: \"\"", "selfGroup: \"\""},
       [](const ClientConfig& c) {
         EXPECT_EQ(c.GetGrpcPort(), 8088);
         EXPECT_EQ(c.GetHttpPort(), 8089);
         EXPECT_EQ(c.GetLogLevel(), "info");
         EXPECT_EQ(c.GetSelfGroup(), "default-group");
       }},
      {{"port: 9000", "httpPort: 9001", "selfGroup: edge", "parentGroup: core", "http: true",
        "forceTls: true", "profilingEnabled: true", "logLevel: debug", "watchFolder: /srv/watch",
        "stateFilePath: /srv/state", "testFolderPath: /srv/test",
        "certificatesFolderPath: /srv/certs", "maximumMessageSizeMb: 64",
        "httpClientMaxConnections: 7", "accessRootCertificate: /srv/root.b64"},
       [](const ClientConfig& c) {
         EXPECT_EQ(c.GetGrpcPort(), 9000);
         EXPECT_EQ(c.GetHttpPort(), 9001);
         EXPECT_EQ(c.GetSelfGroup(), "edge");
         EXPECT_EQ(c.GetParentGroup(), "core");
         EXPECT_TRUE(c.GetHttp());
         EXPECT_TRUE(c.GetForceTls());
         EXPECT_TRUE(c.GetProfilingEnabled());
         EXPECT_EQ(c.GetLogLevel(), "debug");
         EXPECT_EQ(c.GetWatchFolder(), "/srv/watch");
         EXPECT_EQ(c.GetStateFilePath(), "/srv/state");
         EXPECT_EQ(c.GetTestFolderPath(), "/srv/test");
         EXPECT_EQ(c.GetCertificatesFolderPath(), "/srv/certs");
         EXPECT_EQ(c.GetMaximumMessageSizeMb(), 64);
         EXPECT_EQ(c.GetHttpClientMaxConnections(), 7);
         EXPECT_EQ(c.GetAccessRootCertificate(), "/srv/root.b64");
       }},
      {{"serviceLog:", "  logFileName: peer.log", "  keepLastDecompressed: 3", "  maxSizeInMb: 10",
        "trafficLog:", "  consoleOut: true"},
       [](const ClientConfig& c) {
         EXPECT_EQ(c.GetApplicationLogConfig().LogFileName, "peer.log");
         EXPECT_EQ(c.GetApplicationLogConfig().KeepLastDecompressed, 3);
         EXPECT_EQ(c.GetApplicationLogConfig().MaxSizeInMb, 10);
         EXPECT_TRUE(c.GetTrafficLogConfig().ConsoleOut);
         EXPECT_EQ(c.GetMetricsLogConfig(), GenericLogConfigAdapter{});
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.lines.front());
    logger_.Clear();
    WritePeerSection(tc.lines);
    auto parsed = ParseNow();
    ASSERT_TRUE(parsed) << parsed.error().message();
    tc.check(**parsed);
    // Every key above belongs to the section: the strict check has nothing to say.
    EXPECT_TRUE(logger_.Find(Level::kError, "").empty());
  }
}

TEST_F(StaticConfigTest, EnvironmentBeatsTheFile) {
  WritePeerSection({"port: 9000"});
  home_.Env().Set("TV_P2P_PEER_PORT", "1234");
  home_.Env().Set("TV_P2P_PEER_HTTP", "true");
  auto parsed = ParseNow();
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ((*parsed)->GetGrpcPort(), 1234);
  EXPECT_TRUE((*parsed)->GetHttp());
}

TEST_F(StaticConfigTest, OtherSectionsOfASharedFileOnlyLogOneValidationError) {
  const std::string joinKey = "00112233445566778899aabbccddeeff";
  home_.WriteSystemYaml(
      "shared:\n  node:\n    id: n1\np2p:\n  peer:\n    port: 9100\n    joinKey: " + joinKey +
      "\n");
  auto parsed = ParseNow();
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ((*parsed)->GetGrpcPort(), 9100);
  EXPECT_EQ((*parsed)->GetJoinKey(), joinKey);
  EXPECT_EQ(logger_.Find(Level::kError, "Error validating peer configuration").size(), 1u);
  EXPECT_EQ(logger_.Lines().size(), 1u);
  for (const auto& line : logger_.Lines()) EXPECT_EQ(line.text.find(joinKey), std::string::npos);
}

TEST_F(StaticConfigTest, AValueThatDoesNotConvertPanics) {
  WritePeerSection({"port: abc"});
  try {
    (void)ParseNow();
    FAIL() << "no panic";
  } catch (const commons::PanicError& e) {
    EXPECT_NE(std::string(e.what()).find("Error unmarshal peer configuration"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(logger_.Find(Level::kPanic, "Error unmarshal peer configuration").size(), 1u);
}

TEST_F(StaticConfigTest, ADepotryUrlThatDoesNotParseStopsParse) {
  WritePeerSection({"depotryUrl: http://10.0.0.7:80a/depotry"});
  auto parsed = ParseNow();
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "invalid port after host");
}

TEST(StaticConfigRecord, RecordsThatParseDidNotMakeFallBack) {
  ClientConfigImpl record;
  EXPECT_EQ(record.GetDepotryUrlCore(), "http://localhost:8081");
  EXPECT_EQ(record.GetDepotryUrlExtension(), "/depotry");
  EXPECT_EQ(record.GetWatchFolder(), "");  // no home
  record.TrackerUrl = "10.0.0.5:9000/base";
  EXPECT_EQ(record.GetDepotryUrlCore(), "http://10.0.0.5:8081/base");
  record.SetSelfGrpcAddress("10.0.0.9:8088");
  record.SetSelfHttpAddress("10.0.0.9:8089");
  EXPECT_EQ(record.GetSelfGrpcAddress(), "10.0.0.9:8088");
  EXPECT_EQ(record.GetSelfHttpAddress(), "10.0.0.9:8089");
}

TEST(StaticConfigRecord, ReplacePort) {
  const std::map<std::string, std::string> cases = {
      {"localhost:8852", "localhost:8850"},
      {"10.0.0.5", "10.0.0.5"},
      {"10.0.0.5:9000/base", "10.0.0.5:8850/base"},
      {"10.0.0.5:9000/a/b", "10.0.0.5:8850/a/b"},
      {"host:", "host:8850"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ReplacePort(in, "8850"), want) << in;
}

}  // namespace
}  // namespace p2p::client::config::static_config
