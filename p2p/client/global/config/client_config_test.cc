#include "p2p/client/global/config/client_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"

namespace p2p::client::config {
namespace {

using commons::Duration;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

class CompositeConfigTest : public ::testing::Test {
 protected:
  testutil::TempPeerHome peerHome_;
  const commons::home::TarvosServiceHomePtr& home_ = peerHome_.Home();
};

TEST_F(CompositeConfigTest, AnEmptyBuilderReadsEveryDefault) {
  ClientConfigPtr config = ClientConfigBuilder().ServiceHome(home_).Build();
  const ClientConfig& c = *config;
  const std::string data = peerHome_.Path() + "/var/data/peer/";

  // Static part.
  EXPECT_EQ(c.GetAccessRootCertificate(), "");
  EXPECT_EQ(c.GetApplicationLogConfig(), GenericLogConfigAdapter{});
  EXPECT_EQ(c.GetDepotryUrl(), "http://localhost:8081/depotry");
  EXPECT_EQ(c.GetDepotryUrlCore(), "http://localhost:8081");
  EXPECT_EQ(c.GetDepotryUrlExtension(), "/depotry");
  EXPECT_EQ(c.GetCertificatesFolderPath(), peerHome_.Path() + "/var/etc/security/certificates");
  EXPECT_FALSE(c.GetForceTls());
  EXPECT_EQ(c.GetGrpcPort(), 8088);
  EXPECT_FALSE(c.GetHttp());
  EXPECT_EQ(c.GetHttpClientMaxConnections(), 50);
  EXPECT_EQ(c.GetHttpPort(), 8089);
  EXPECT_EQ(c.GetJoinKey(), "");
  EXPECT_EQ(c.GetLogLevel(), "info");
  EXPECT_EQ(c.GetMaximumMessageSizeMb(), 2000);
  EXPECT_EQ(c.GetMetricsLogConfig(), GenericLogConfigAdapter{});
  EXPECT_EQ(c.GetParentGroup(), "default-group");
  EXPECT_FALSE(c.GetProfilingEnabled());
  EXPECT_EQ(c.GetRequestLogConfig(), GenericLogConfigAdapter{});
  EXPECT_EQ(c.GetSelfGroup(), "default-group");
  EXPECT_EQ(c.GetSelfGrpcAddress(), "");
  EXPECT_EQ(c.GetSelfHttpAddress(), "");
  EXPECT_EQ(c.GetStateFilePath(), data + "state");
  EXPECT_EQ(c.GetTestFolderPath(), data + "test");
  EXPECT_EQ(c.GetTrackerInitialConnectionUrl(), "localhost:8850");
  EXPECT_EQ(c.GetTrackerUrl(), "localhost:8852");
  EXPECT_EQ(c.GetTrafficLogConfig(), GenericLogConfigAdapter{});
  EXPECT_EQ(c.GetWatchFolder(), data + "watch");

  // Dynamic part.
  EXPECT_EQ(c.GetAuthnCacheExpiry(), minutes(30));
  EXPECT_EQ(c.GetAuthnLruCacheSize(), 100);
  EXPECT_EQ(c.GetAuthzCacheExpiry(), minutes(30));
  EXPECT_EQ(c.GetAuthzLruCacheSize(), 100);
  EXPECT_EQ(c.GetClientsHeapPiecesCacheMax(), 100);
  EXPECT_EQ(c.GetDeleteFileWait(), seconds(5));
  EXPECT_EQ(c.GetDownloadRateLimit(), 0);
  EXPECT_EQ(c.GetDownloadsToRecalculateFactor(), 5);
  EXPECT_EQ(c.GetExcludeTrackersFactor(), 0);
  EXPECT_EQ(c.GetManifestCacheExpiry(), minutes(30));
  EXPECT_EQ(c.GetManifestLruCacheSize(), 100);
  EXPECT_EQ(c.GetMaximumCallTimeout(), seconds(30));
  EXPECT_EQ(c.GetMaximumErrorDelay(), seconds(5));
  EXPECT_EQ(c.GetMaximumFilesToKeep(), 50);
  EXPECT_EQ(c.GetMaximumMBToKeep(), 51200);
  EXPECT_EQ(c.GetMaximumNumberOfCallRetries(), 100);
  EXPECT_EQ(c.GetMaximumPeersToServe(), 40);
  EXPECT_EQ(c.GetMinimumPeerUnavailableLeeway(), seconds(30));
  EXPECT_EQ(c.GetNumberOfDownloadFromPeerWorkers(), 5);
  EXPECT_EQ(c.GetNumberOfDownloadFromTrackerWorkers(), 2);
  EXPECT_EQ(c.GetNumberOfDownloadReleaseBundleWorkers(), 10);
  EXPECT_EQ(c.GetReleaseBundleDownloadTimeout(), minutes(30));
  EXPECT_TRUE(c.GetReleaseBundleKeys().empty());
  EXPECT_EQ(c.GetReportAvailabilityInterval(), seconds(5));
  EXPECT_TRUE(c.GetRewrite().empty());
  EXPECT_FALSE(c.GetSkipChecksumVerification());
  EXPECT_FALSE(c.GetSkipDockerCache());
  EXPECT_EQ(c.GetStreamShuffleWindowSize(), 80);
  EXPECT_EQ(c.GetSubpieceSize(), 524288);
  EXPECT_EQ(c.GetUploadRateLimit(), 0);
  EXPECT_EQ(c.GetWatchFolderScanInterval(), milliseconds(400));

  // The parts as they are.
  EXPECT_EQ(c.GetDynamicConfig()->GetSubpieceSize(), 524288);
  EXPECT_EQ(c.GetStaticConfig()->GetGrpcPort(), 8088);
}

TEST_F(CompositeConfigTest, BuilderValuesReachTheirGetters) {
  ClientConfigPtr config = ClientConfigBuilder()
                               .ServiceHome(home_)
                               .TrackerUrl("10.0.0.5:9000")
                               .Port(9443)
                               .JoinKey("00112233445566778899aabbccddeeff")
                               .AuthnCacheExpiry(2)
                               .DeleteFileWaitMillis(1500)
                               .UploadRateLimit(1024)
                               .DownloadRateLimit(2048)
                               .SubpieceSize(1024)
                               .MaximumPeersToServe(7)
                               .Rewrite({{"a", "b"}})
                               .ReleaseBundleKeys({{"k1", "armored"}})
                               .SkipChecksumVerification(true)
                               .Build();
  EXPECT_EQ(config->GetTrackerInitialConnectionUrl(), "10.0.0.5:8850");
  EXPECT_EQ(config->GetGrpcPort(), 9443);
  EXPECT_EQ(config->GetJoinKey(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(config->GetAuthnCacheExpiry(), minutes(2));
  EXPECT_EQ(config->GetDeleteFileWait(), milliseconds(1500));
  EXPECT_EQ(config->GetUploadRateLimit(), 1024);
  EXPECT_EQ(config->GetDownloadRateLimit(), 2048);
  EXPECT_EQ(config->GetSubpieceSize(), 1024);  // bytes, whatever the key's name says
  EXPECT_EQ(config->GetMaximumPeersToServe(), 7);
  EXPECT_EQ(config->GetRewrite(), (std::vector<RawTranslator>{{"a", "b"}}));
  EXPECT_EQ(config->GetReleaseBundleKeys().at("k1"), "armored");
  EXPECT_TRUE(config->GetSkipChecksumVerification());
}

TEST(CompositeConfig, DerivedPeersToServeAndDurationsAtZeroOrLess) {
  auto three = ClientConfigBuilder().NumberOfDownloadFromPeerWorkers(3).Build();
  EXPECT_EQ(three->GetMaximumPeersToServe(), 24);
  auto negative = ClientConfigBuilder().MaximumCallTimeoutMillis(-5).MaximumFilesToKeep(0).Build();
  EXPECT_EQ(negative->GetMaximumCallTimeout(), seconds(30));
  EXPECT_EQ(negative->GetMaximumFilesToKeep(), 50);
}

// A managed document may carry any number; counts below 1 read as their defaults in the
// composite, while the raw part keeps what was sent.
TEST(CompositeConfig, NegativeCountsReadAsTheirDefaults) {
  struct Case {
    std::string key;
    std::function<void(ClientConfigBuilder&)> set;
    std::function<double(const ClientConfig&)> read;
    std::function<double(const p2p::common::config::ClientConfig&)> raw;
    double want;
    double wantRaw;
  };
  using D = p2p::common::config::ClientConfig;
  const std::vector<Case> cases = {
      {"authnLruCacheSize", [](auto& b) { b.AuthnLruCacheEntries(-1); },
       [](const ClientConfig& c) { return c.GetAuthnLruCacheSize(); },
       [](const D& d) { return d.GetAuthnLruCacheSize(); }, 100, -1},
      {"authzLruCacheSize", [](auto& b) { b.AuthzLruCacheEntries(-2); },
       [](const ClientConfig& c) { return c.GetAuthzLruCacheSize(); },
       [](const D& d) { return d.GetAuthzLruCacheSize(); }, 100, -2},
      {"manifestLruCacheSize", [](auto& b) { b.ManifestLruCacheEntries(-3); },
       [](const ClientConfig& c) { return c.GetManifestLruCacheSize(); },
       [](const D& d) { return d.GetManifestLruCacheSize(); }, 100, -3},
      {"clientsHeapPiecesCacheMax", [](auto& b) { b.ClientsHeapPiecesCacheMax(-1); },
       [](const ClientConfig& c) { return c.GetClientsHeapPiecesCacheMax(); },
       [](const D& d) { return d.GetClientsHeapPiecesCacheMax(); }, 100, -1},
      {"numberOfDownloadToRecalculate", [](auto& b) { b.NumberOfDownloadToRecalculate(-1); },
       [](const ClientConfig& c) { return c.GetDownloadsToRecalculateFactor(); },
       [](const D& d) { return d.GetDownloadsToRecalculateFactor(); }, 5, -1},
      {"maximumFilesToKeep", [](auto& b) { b.MaximumFilesToKeep(-1); },
       [](const ClientConfig& c) { return c.GetMaximumFilesToKeep(); },
       [](const D& d) { return d.GetMaximumFilesToKeep(); }, 50, -1},
      {"maximumMbToKeep", [](auto& b) { b.MaximumMBToKeep(-1); },
       [](const ClientConfig& c) { return c.GetMaximumMBToKeep(); },
       [](const D& d) { return d.GetMaximumMBToKeep(); }, 51200, -1},
      {"maximumNumberOfCallRetries", [](auto& b) { b.MaximumNumberOfCallRetries(-1); },
       [](const ClientConfig& c) { return c.GetMaximumNumberOfCallRetries(); },
       [](const D& d) { return d.GetMaximumNumberOfCallRetries(); }, 100, -1},
      {"maximumPeersToServe", [](auto& b) { b.MaximumPeersToServe(-1); },
       [](const ClientConfig& c) { return c.GetMaximumPeersToServe(); },
       [](const D& d) { return d.GetMaximumPeersToServe(); }, 40, -1},
      {"numberOfDownloadFromPeerWorkers", [](auto& b) { b.NumberOfDownloadFromPeerWorkers(-3); },
       [](const ClientConfig& c) { return c.GetNumberOfDownloadFromPeerWorkers(); },
       [](const D& d) { return d.GetNumberOfDownloadFromPeerWorkers(); }, 5, -3},
      {"maximumPeersToServe from workers -3",
       [](auto& b) { b.NumberOfDownloadFromPeerWorkers(-3); },
       [](const ClientConfig& c) { return c.GetMaximumPeersToServe(); },
       [](const D& d) { return d.GetMaximumPeersToServe(); }, 40, -24},
      {"numberOfDownloadFromTrackerWorkers",
       [](auto& b) { b.NumberOfDownloadFromTrackerWorkers(-1); },
       [](const ClientConfig& c) { return c.GetNumberOfDownloadFromTrackerWorkers(); },
       [](const D& d) { return d.GetNumberOfDownloadFromTrackerWorkers(); }, 2, -1},
      {"numberOfDownloadReleaseBundleWorkers",
       [](auto& b) { b.NumberOfDownloadReleaseBundleWorkers(-1); },
       [](const ClientConfig& c) { return c.GetNumberOfDownloadReleaseBundleWorkers(); },
       [](const D& d) { return d.GetNumberOfDownloadReleaseBundleWorkers(); }, 10, -1},
      {"streamShuffleWindowSize", [](auto& b) { b.StreamShuffleWindowSize(-1); },
       [](const ClientConfig& c) { return c.GetStreamShuffleWindowSize(); },
       [](const D& d) { return d.GetStreamShuffleWindowSize(); }, 80, -1},
      {"subpieceSizeKb", [](auto& b) { b.SubpieceSize(-1); },
       [](const ClientConfig& c) { return c.GetSubpieceSize(); },
       [](const D& d) { return d.GetSubpieceSize(); }, 524288, -1},
      {"excludeTrackersFactor 1.5", [](auto& b) { b.ExcludeTrackersFactor(1.5); },
       [](const ClientConfig& c) { return c.GetExcludeTrackersFactor(); },
       [](const D& d) { return d.GetExcludeTrackersFactor(); }, 1, 1.5},
      {"excludeTrackersFactor -0.5", [](auto& b) { b.ExcludeTrackersFactor(-0.5); },
       [](const ClientConfig& c) { return c.GetExcludeTrackersFactor(); },
       [](const D& d) { return d.GetExcludeTrackersFactor(); }, 0, -0.5},
      {"excludeTrackersFactor 0.25", [](auto& b) { b.ExcludeTrackersFactor(0.25); },
       [](const ClientConfig& c) { return c.GetExcludeTrackersFactor(); },
       [](const D& d) { return d.GetExcludeTrackersFactor(); }, 0.25, 0.25},
      // Rate limits keep their own rule: 0 or less is no limit, as sent.
      {"downloadRateLimitKb", [](auto& b) { b.DownloadRateLimit(-1); },
       [](const ClientConfig& c) { return c.GetDownloadRateLimit(); },
       [](const D& d) { return d.GetDownloadRateLimit(); }, -1, -1},
      {"uploadRateLimitKb", [](auto& b) { b.UploadRateLimit(-1); },
       [](const ClientConfig& c) { return c.GetUploadRateLimit(); },
       [](const D& d) { return d.GetUploadRateLimit(); }, -1, -1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    ClientConfigBuilder builder;
    tc.set(builder);
    ClientConfigPtr config = builder.Build();
    EXPECT_EQ(tc.read(*config), tc.want);
    EXPECT_EQ(tc.raw(*config->GetDynamicConfig()), tc.wantRaw);
  }

  ClientConfigPtr nan =
      ClientConfigBuilder().ExcludeTrackersFactor(std::numeric_limits<double>::quiet_NaN()).Build();
  EXPECT_EQ(nan->GetExcludeTrackersFactor(), 0);
}

TEST(CompositeConfig, TheStaticPartIsSharedSoSelfAddressesReachEveryComposite) {
  static_config::ClientConfigPtr shared = ClientConfigBuilder().BuildStatic();
  ClientConfigPtr before = NewClientConfig(shared, nullptr);
  shared->SetSelfGrpcAddress("10.0.0.9:8088");
  ClientConfigPtr after = NewClientConfig(shared, ClientConfigBuilder().BuildDynamic());
  EXPECT_EQ(before->GetSelfGrpcAddress(), "10.0.0.9:8088");
  EXPECT_EQ(after->GetSelfGrpcAddress(), "10.0.0.9:8088");
  EXPECT_EQ(before->GetStaticConfig(), after->GetStaticConfig());
}

TEST(CompositeConfig, TheProvisionalPartPrunesNothing) {
  auto provisional = NewProvisionalDynamicConfig();
  EXPECT_EQ(provisional->MaximumFilesToKeep, 2147483647);
  EXPECT_EQ(provisional->MaximumMbToKeep, std::numeric_limits<int64_t>::max());
  p2p::common::config::ClientConfigImpl rest = *provisional;
  rest.MaximumFilesToKeep = 0;
  rest.MaximumMbToKeep = 0;
  EXPECT_EQ(rest, p2p::common::config::ClientConfigImpl{});
  ClientConfigPtr config = NewClientConfig(nullptr, provisional);
  EXPECT_EQ(config->GetMaximumCallTimeout(), seconds(30));
  EXPECT_EQ(config->GetMaximumMBToKeep(), std::numeric_limits<int64_t>::max());
}

// The shared library's components take the composite as their CommonConfig.
TEST(CompositeConfig, ServesAsTheCommonConfig) {
  p2p::common::config::CommonConfigPtr common =
      ClientConfigBuilder().UploadRateLimit(64).SelfGroup("edge").Build();
  EXPECT_EQ(common->GetUploadRateLimit(), 64);
  EXPECT_EQ(common->GetSelfGroup(), "edge");
  EXPECT_EQ(common->GetMaximumPeersToServe(), 40);
  EXPECT_EQ(common->GetLogLevel(), "info");
}

}  // namespace
}  // namespace p2p::client::config
