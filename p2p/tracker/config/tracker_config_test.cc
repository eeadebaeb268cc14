#include "p2p/tracker/config/tracker_config_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"

namespace p2p::tracker::config {
namespace {

using commons::sysconfig::Value;
using commons::sysconfig::testutil::ScopedEnv;
using commons::sysconfig::testutil::TempDir;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// What ferrant hands over.
const std::map<std::string, Value> kManualEnv = {
    {"ferrant.p2p.tracker.trackerServiceId", "tvmove@node-a"},
    {"ferrant.p2p.tracker.nodeId", "node-a"},
    {"ferrant.p2p.tracker.routerUrl", "http://localhost:8046"},
    {"ferrant.p2p.tracker.internalPort", int64_t{18851}},
};

struct Case {
  std::string name;
  std::string section;  // YAML lines under ferrant.p2p.tracker, indented by 6; empty: no section
  std::map<std::string, std::string> env;
  std::function<void(const TrackerConfig&, const commons::home::TarvosServiceHome&)> check;
  bool fails = false;
};

class TrackerConfigTest : public ::testing::Test {
 protected:
  // The parsed configuration of a home whose system.yaml holds the section.
  commons::Result<TrackerConfigPtr> Parse(const Case& c, commons::home::TarvosServiceHomePtr* out) {
    ScopedEnv env;
    TempDir dir;
    env.Set("TV_PRODUCT_HOME", dir.path());
    for (const auto& [name, value] : c.env) env.Set(name, value);
    std::string yaml = "shared:\n  logging: {}\n";
    if (!c.section.empty()) yaml += "ferrant:\n  p2p:\n    tracker:\n" + c.section;
    dir.Write("var/etc/system.yaml", yaml);
    auto home = commons::home::Create("tracker");
    EXPECT_TRUE(home) << home.error().message();
    if (!home) return commons::Unexpected(home.error());
    *out = *home;
    return ParseTrackerConfig(commons::Context::Background(), kManualEnv, *home);
  }
};

TEST_F(TrackerConfigTest, GettersAndTheirDefaults) {
  const std::vector<Case> cases = {
      {"no section: defaults and the handed-over values",
       "",
       {},
       [](const TrackerConfig& c, const commons::home::TarvosServiceHome& home) {
         EXPECT_EQ(c.GetPort(), 8852);
         EXPECT_EQ(c.GetInternalPort(), 18851);
         EXPECT_EQ(c.GetInsecurePort(), 8850);
         EXPECT_EQ(c.GetSelfAddress(), "localhost:8852");
         EXPECT_EQ(c.GetSelfGroup(), "default-group");
         EXPECT_EQ(c.GetParentGroup(), "default-group");
         EXPECT_FALSE(c.GetForceInsecureServer());
         EXPECT_EQ(c.GetMinimumPeerUnavailableLeeway(), seconds(30));
         EXPECT_EQ(c.GetUploadRateLimit(), 0);
         EXPECT_EQ(c.GetSubpieceSize(), 524288);
         EXPECT_EQ(c.GetMaximumPeersToServe(), 60);
         EXPECT_EQ(c.GetFileInfoCacheSize(), 100);
         EXPECT_EQ(c.GetInMemoryPiecesCacheSize(), 500);
         EXPECT_EQ(c.GetMaximumPeersPerFile(), 20);
         EXPECT_EQ(c.GetDepotryUrl(), "http://localhost:8081/depotry");
         EXPECT_EQ(c.GetDepotryUrlCore(), "http://localhost:8081");
         EXPECT_EQ(c.GetDepotryUrlExtension(), "/depotry");
         EXPECT_EQ(c.GetHttpClientMaxConnections(), 50);
         EXPECT_EQ(c.GetJoinKey(), "");
         EXPECT_EQ(c.GetTrackerServiceId(), "tvmove@node-a");
         EXPECT_EQ(c.GetNodeId(), "node-a");
         EXPECT_EQ(c.GetRouterUrl(), "http://localhost:8046");
         EXPECT_EQ(c.GetGenericErrorRetryPeriod(), seconds(30));
         EXPECT_EQ(c.GetRateLimitSleepRangeDuration(), seconds(10));
         EXPECT_EQ(c.GetRateLimitSleepMinimum(), milliseconds(5));
         EXPECT_EQ(c.GetRateLimitSleepMaximum(), milliseconds(100));
         EXPECT_EQ(c.GetExcludeTrackersFactor(), 2);
         EXPECT_EQ(c.GetLogLevel(), "info");
         EXPECT_EQ(c.GetReportTrackerAvailablePeriod(), seconds(5));
         EXPECT_EQ(c.GetRefreshPeerTokenPeriod(), seconds(2700));
         EXPECT_EQ(c.GetCallHomeCronExpression(), "");
         EXPECT_EQ(c.GetCallHomeMetricsCollectionPeriod(), minutes(30));
         EXPECT_EQ(c.GetCallHomeUrl(), "http://localhost:8046/depotry/api/system/usage");
         EXPECT_EQ(c.GetPiecesDiskCachePath(), home.DataDir());
         EXPECT_EQ(c.GetPiecesDiskCacheExpiry(), minutes(30));
         EXPECT_EQ(c.GetPiecesDiskCacheSize(), 2000);
         EXPECT_EQ(c.GetMinimalPiecesToUsePeerPercent(), 10);
         EXPECT_EQ(c.GetMinimalPiecesToUsePeerAbsolute(), 15);
         EXPECT_EQ(c.GetTrafficUpdatePeriod(), seconds(30));
         EXPECT_EQ(c.GetPeerConfigLoadRetries(), 10);
         EXPECT_EQ(c.GetPeerConfigLoadRetriesInitialDelay(), seconds(1));
         EXPECT_EQ(c.GetPeerConfigLoadRetriesMaxDelay(), seconds(30));
         EXPECT_EQ(c.GetMaximumMessageSizeMb(), 2000);
         EXPECT_EQ(c.GetApplicationLogConfig(), GenericLogConfigAdapter{});
         ASSERT_NE(c.GetTrackerServiceHome(), nullptr);
         EXPECT_EQ(c.GetTrackerServiceHome()->DataDir(), home.DataDir());
       }},
      {"the file over manualEnv, the environment over both",
       "      nodeId: from-file\n      internalPort: 7001\n      port: 9001\n",
       {{"TV_FERRANT_P2P_TRACKER_INTERNALPORT", "7002"}, {"TV_FERRANT_P2P_TRACKER_PORT", "9002"}},
       [](const TrackerConfig& c, const commons::home::TarvosServiceHome&) {
         EXPECT_EQ(c.GetNodeId(), "from-file");
         EXPECT_EQ(c.GetInternalPort(), 7002);
         EXPECT_EQ(c.GetPort(), 9002);
         EXPECT_EQ(c.GetTrackerServiceId(), "tvmove@node-a");
       }},
      {"keys bind in any case",
       "      Port: 9000\n      callhomecronexpression: 0 0 * * ?\n",
       {},
       [](const TrackerConfig& c, const commons::home::TarvosServiceHome&) {
         EXPECT_EQ(c.GetPort(), 9000);
         EXPECT_EQ(c.GetSelfAddress(), "localhost:9000");
         EXPECT_EQ(c.GetCallHomeCronExpression(), "0 0 * * ?");
       }},
      {"unit keys: negative and overflowing products give the default",
       "      minimumPeerUnavailableLeewayMillis: -5\n"
       "      genericErrorRetryPeriodSecs: 9223372036854775807\n"
       "      piecesDiskCacheExpiryMins: 2\n      rateLimitSleepMaximumMillis: 7\n",
       {},
       [](const TrackerConfig& c, const commons::home::TarvosServiceHome&) {
         EXPECT_EQ(c.GetMinimumPeerUnavailableLeeway(), seconds(30));
         EXPECT_EQ(c.GetGenericErrorRetryPeriod(), seconds(30));
         EXPECT_EQ(c.GetPiecesDiskCacheExpiry(), minutes(2));
         EXPECT_EQ(c.GetRateLimitSleepMaximum(), milliseconds(7));
       }},
      {"exclude-trackers factor 0.5",
       "      excludeTrackersFactor: 0.5\n",
       {},
       [](const TrackerConfig& c, const commons::home::TarvosServiceHome&) {
         EXPECT_EQ(c.GetExcludeTrackersFactor(), 0.5);
       }},
      {"exclude-trackers factor 0",
       "      excludeTrackersFactor: 0\n",
       {},
       [](const TrackerConfig& c, const commons::home::TarvosServiceHome&) {
         EXPECT_EQ(c.GetExcludeTrackersFactor(), 2);
       }},
      {"the disk-cache size follows the in-memory size",
       "      piecesInMemoryCacheSize: 100\n",
       {},
       [](const TrackerConfig& c, const commons::home::TarvosServiceHome&) {
         EXPECT_EQ(c.GetInMemoryPiecesCacheSize(), 100);
         EXPECT_EQ(c.GetPiecesDiskCacheSize(), 400);
       }},
      {"a Depotry URL without a path; a configured core is replaced",
       "      depotryUrl: https://depo.example:8443\n      depotryUrlCore: http://other:1\n",
       {},
       [](const TrackerConfig& c, const commons::home::TarvosServiceHome&) {
         EXPECT_EQ(c.GetDepotryUrlCore(), "https://depo.example:8443");
         EXPECT_EQ(c.GetDepotryUrlExtension(), "/");
       }},
      {"a Depotry URL with path and query",
       "      depotryUrl: http://h:1/a/b?x=1\n",
       {},
       [](const TrackerConfig& c, const commons::home::TarvosServiceHome&) {
         EXPECT_EQ(c.GetDepotryUrlCore(), "http://h:1");
         EXPECT_EQ(c.GetDepotryUrlExtension(), "/a/b?x=1");
       }},
      {"empty call-home and router URLs",
       "      routerUrl: \"\"\n",
       {},
       [](const TrackerConfig& c, const commons::home::TarvosServiceHome&) {
         EXPECT_EQ(c.GetCallHomeUrl(), "/depotry/api/system/usage");
       }},
      {"the traffic period is fixed",
       "      trafficDbUpdateIntervalSecs: 5\n",
       {},
       [](const TrackerConfig& c, const commons::home::TarvosServiceHome&) {
         EXPECT_EQ(c.GetTrafficUpdatePeriod(), seconds(30));
       }},
      {"retry delays: duration text, nanoseconds, below 1 ns",
       "      PeerConfigLoadRetriesInitialDelay: 5s\n"
       "      peerconfigloadretriesmaxdelay: 2000000000\n      peerConfigLoadRetries: 3\n",
       {},
       [](const TrackerConfig& c, const commons::home::TarvosServiceHome&) {
         EXPECT_EQ(c.GetPeerConfigLoadRetriesInitialDelay(), seconds(5));
         EXPECT_EQ(c.GetPeerConfigLoadRetriesMaxDelay(), seconds(2));
         EXPECT_EQ(c.GetPeerConfigLoadRetries(), 3);
       }},
      {"log files and the rest as configured",
       "      serviceLog:\n        logFileName: t.log\n        maxSizeInMb: 3\n"
       "      logLevel: debug\n      uploadRateLimitKb: 1024\n      selfAddress: t1:1\n"
       "      piecesDiskCachePath: /cache\n      forceInsecureServer: \"true\"\n",
       {},
       [](const TrackerConfig& c, const commons::home::TarvosServiceHome&) {
         EXPECT_EQ(c.GetApplicationLogConfig().LogFileName, "t.log");
         EXPECT_EQ(c.GetApplicationLogConfig().MaxSizeInMb, 3);
         EXPECT_EQ(c.GetLogLevel(), "debug");
         EXPECT_EQ(c.GetUploadRateLimit(), 1024);
         EXPECT_EQ(c.GetSelfAddress(), "t1:1");
         EXPECT_EQ(c.GetPiecesDiskCachePath(), "/cache");
         EXPECT_TRUE(c.GetForceInsecureServer());
       }},
      {"an unparsable Depotry URL fails",
       "      depotryUrl: http://h:8x/depotry\n",
       {},
       nullptr,
       true},
      {"a text where an integer is needed fails", "      port: eighty\n", {}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commons::home::TarvosServiceHomePtr home;
    auto config = Parse(c, &home);
    if (c.fails) {
      EXPECT_FALSE(config);
      continue;
    }
    ASSERT_TRUE(config) << config.error().message();
    c.check(**config, *home);
  }
}

TEST(TrackerConfigImplTest, FilledDirectlyWithoutAHome) {
  TrackerConfigImpl record;
  record.Port = 9100;
  record.ExcludeTrackersFactor = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(record.GetSelfAddress(), "localhost:9100");
  EXPECT_TRUE(std::isnan(record.GetExcludeTrackersFactor()));
  EXPECT_EQ(record.GetPiecesDiskCachePath(), "");
  EXPECT_EQ(record.GetTrackerServiceHome(), nullptr);
  EXPECT_EQ(record.GetDepotryUrlCore(), "http://localhost:8081");
  EXPECT_EQ(record.GetDepotryUrlExtension(), "/depotry");
  EXPECT_EQ(record.GetAccessUrl(), "http://localhost:8046/access");
}

}  // namespace
}  // namespace p2p::tracker::config
