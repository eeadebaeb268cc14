#include "p2p/common/config/client_config.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "commons/base/duration.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"

namespace p2p::common::config {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

std::string D(commons::Duration d) { return commons::FormatDuration(d); }
std::string I(int64_t v) { return std::to_string(v); }

TEST(ClientConfigTest, EmptyPeerSectionGivesTheDefaults) {
  auto p2p = P2pFromYaml("p2p:\n  peer: {}\n");
  ASSERT_TRUE(p2p) << p2p.error().message();
  EXPECT_EQ(*p2p, P2p{});
  const ClientConfig& c = p2p->P2P.Peer;
  const struct {
    const char* getter;
    std::string got;
    std::string want;
  } rows[] = {
      {"GetAuthnCacheExpiry", D(c.GetAuthnCacheExpiry()), "30m0s"},
      {"GetAuthnLruCacheSize", I(c.GetAuthnLruCacheSize()), "100"},
      {"GetAuthzCacheExpiry", D(c.GetAuthzCacheExpiry()), "30m0s"},
      {"GetAuthzLruCacheSize", I(c.GetAuthzLruCacheSize()), "100"},
      {"GetClientsHeapPiecesCacheMax", I(c.GetClientsHeapPiecesCacheMax()), "100"},
      {"GetDeleteFileWait", D(c.GetDeleteFileWait()), "5s"},
      {"GetDownloadRateLimit", I(c.GetDownloadRateLimit()), "0"},
      {"GetDownloadsToRecalculateFactor", I(c.GetDownloadsToRecalculateFactor()), "5"},
      {"GetExcludeTrackersFactor", std::to_string(c.GetExcludeTrackersFactor()), "0.000000"},
      {"GetManifestCacheExpiry", D(c.GetManifestCacheExpiry()), "30m0s"},
      {"GetManifestLruCacheSize", I(c.GetManifestLruCacheSize()), "100"},
      {"GetMaximumCallTimeout", D(c.GetMaximumCallTimeout()), "30s"},
      {"GetMaximumErrorDelay", D(c.GetMaximumErrorDelay()), "5s"},
      {"GetMaximumFilesToKeep", I(c.GetMaximumFilesToKeep()), "50"},
      {"GetMaximumMBToKeep", I(c.GetMaximumMBToKeep()), "51200"},
      {"GetMaximumNumberOfCallRetries", I(c.GetMaximumNumberOfCallRetries()), "100"},
      {"GetMaximumPeersToServe", I(c.GetMaximumPeersToServe()), "40"},
      {"GetMinimumPeerUnavailableLeeway", D(c.GetMinimumPeerUnavailableLeeway()), "30s"},
      {"GetNumberOfDownloadFromPeerWorkers", I(c.GetNumberOfDownloadFromPeerWorkers()), "5"},
      {"GetNumberOfDownloadFromTrackerWorkers", I(c.GetNumberOfDownloadFromTrackerWorkers()), "2"},
      {"GetNumberOfDownloadReleaseBundleWorkers", I(c.GetNumberOfDownloadReleaseBundleWorkers()),
       "10"},
      {"GetReleaseBundleDownloadTimeout", D(c.GetReleaseBundleDownloadTimeout()), "30m0s"},
      {"GetReleaseBundleKeys", I(static_cast<int64_t>(c.GetReleaseBundleKeys().size())), "0"},
      {"GetReportAvailabilityInterval", D(c.GetReportAvailabilityInterval()), "5s"},
      {"GetRewrite", I(static_cast<int64_t>(c.GetRewrite().size())), "0"},
      {"GetSkipChecksumVerification", I(c.GetSkipChecksumVerification()), "0"},
      {"GetSkipDockerCache", I(c.GetSkipDockerCache()), "0"},
      {"GetStreamShuffleWindowSize", I(c.GetStreamShuffleWindowSize()), "80"},
      {"GetSubpieceSize", I(c.GetSubpieceSize()), "524288"},
      {"GetUploadRateLimit", I(c.GetUploadRateLimit()), "0"},
      {"GetWatchFolderScanInterval", D(c.GetWatchFolderScanInterval()), "400ms"},
  };
  EXPECT_EQ(std::size(rows), 31u);
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.getter;
}

TEST(ClientConfigTest, IntegerAndDurationRules) {
  const struct {
    const char* name;
    std::function<void(ClientConfigImpl&)> set;
    std::function<std::string(const ClientConfig&)> get;
    std::string want;
  } cases[] = {
      {"peers to serve from workers", [](auto& c) { c.NumberOfDownloadFromPeerWorkers = 3; },
       [](auto& c) { return I(c.GetMaximumPeersToServe()); }, "24"},
      {"peers to serve as stored",
       [](auto& c) {
         c.NumberOfDownloadFromPeerWorkers = 3;
         c.MaximumPeersToServe = 7;
       },
       [](auto& c) { return I(c.GetMaximumPeersToServe()); }, "7"},
      {"negative integer passes", [](auto& c) { c.MaximumFilesToKeep = -1; },
       [](auto& c) { return I(c.GetMaximumFilesToKeep()); }, "-1"},
      {"negative duration is the default", [](auto& c) { c.MaximumCallTimeoutMillis = -1; },
       [](auto& c) { return D(c.GetMaximumCallTimeout()); }, "30s"},
      {"milliseconds", [](auto& c) { c.MaximumCallTimeoutMillis = 1500; },
       [](auto& c) { return D(c.GetMaximumCallTimeout()); }, "1.5s"},
      {"minutes", [](auto& c) { c.AuthzCacheExpiryMins = 2; },
       [](auto& c) { return D(c.GetAuthzCacheExpiry()); }, "2m0s"},
      // A count beyond the nanosecond range stays a long wait instead of wrapping around.
      {"huge minutes", [](auto& c) { c.ReleaseBundleDownloadTimeoutMins = INT64_MAX / 1000; },
       [](auto& c) { return I(c.GetReleaseBundleDownloadTimeout() > minutes(30)); }, "1"},
      {"rate limit has no default", [](auto& c) { c.DownloadRateLimitKb = -1; },
       [](auto& c) { return I(c.GetDownloadRateLimit()); }, "-1"},
      {"sub-piece size in bytes", [](auto& c) { c.SubpieceSizeKb = 1048576; },
       [](auto& c) { return I(c.GetSubpieceSize()); }, "1048576"},
  };
  for (const auto& c : cases) {
    ClientConfigImpl config;
    c.set(config);
    EXPECT_EQ(c.get(config), c.want) << c.name;
  }
}

TEST(ValidateTest, ReportIntervalBoundsAndSubpieceSize) {
  const struct {
    int64_t reportMillis;
    int64_t subpieceSize;
    const char* error;  // null: valid
  } cases[] = {
      {49, 0,
       "reportAvailabilityIntervalMillis must be in range: [50, 300000], but received: 49"},
      {50, 0, nullptr},
      {300000, 0, nullptr},
      {300001, 0,
       "reportAvailabilityIntervalMillis must be in range: [50, 300000], but received: 300001"},
      {0, 0, nullptr},   // 5 s
      {-7, 0, nullptr},  // 5 s
      {0, -1, "subpieceSizeKb must not be negative, but received: -1"},
      {0, 1, nullptr},
  };
  for (const auto& c : cases) {
    ClientConfigImpl config;
    config.ReportAvailabilityIntervalMillis = c.reportMillis;
    config.SubpieceSizeKb = c.subpieceSize;
    auto s = Validate(config);
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << c.reportMillis << " " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.reportMillis;
      EXPECT_EQ(s.error().message(), c.error);
      EXPECT_TRUE(s.error().Is(kValidationError)) << c.reportMillis;
    }
  }
}

TEST(AreRawTranslatorSlicesEqualTest, PositionByPosition) {
  const RawTranslator a{"a", "b"}, b{"c", "d"};
  EXPECT_TRUE(AreRawTranslatorSlicesEqual({}, {}));
  EXPECT_TRUE(AreRawTranslatorSlicesEqual({a, b}, {a, b}));
  EXPECT_FALSE(AreRawTranslatorSlicesEqual({a, b}, {b, a}));
  EXPECT_FALSE(AreRawTranslatorSlicesEqual({a}, {a, b}));
  EXPECT_FALSE(AreRawTranslatorSlicesEqual({a}, {RawTranslator{"a", "x"}}));
}

ClientConfigImpl EveryFieldSet() {
  ClientConfigImpl c;
  int64_t n = 1;
  c.SubpieceSizeKb = n++;
  c.StreamShuffleWindowSize = n++;
  c.MaximumPeersToServe = n++;
  c.DownloadRateLimitKb = -(n++);
  c.UploadRateLimitKb = n++;
  c.MaximumFilesToKeep = n++;
  c.MaximumMbToKeep = int64_t{1} << 40;
  c.MaximumCallTimeoutMillis = n++;
  c.ReportAvailabilityIntervalMillis = n++;
  c.MaximumNumberOfCallRetries = n++;
  c.MaximumErrorDelayMillis = n++;
  c.NumberOfDownloadFromPeerWorkers = n++;
  c.NumberOfDownloadFromTrackerWorkers = n++;
  c.NumberOfDownloadToRecalculate = n++;
  c.SkipChecksumVerification = true;
  c.WatchFolderScanIntervalMillis = n++;
  c.DeleteFileWaitMillis = n++;
  c.Rewrite = {{"docker.io/", "cache/docker/"}, {"ghcr.io/", "123"}};
  c.MinimumPeerUnavailableLeewayMillis = n++;
  c.ExcludeTrackersFactor = 0.25;
  c.ReleaseBundleDownloadTimeoutMins = n++;
  c.NumberOfDownloadReleaseBundleWorkers = n++;
  c.AuthnCacheExpiryMins = n++;
  c.AuthzCacheExpiryMins = n++;
  c.ManifestCacheExpiryMins = n++;
  c.AuthnLruCacheSize = n++;
  c.AuthzLruCacheSize = n++;
  c.ManifestLruCacheSize = n++;
  c.ReleaseBundleKeys = {{"k1", "LS0tLS1CRUdJTg=="}, {"K2", "true"}};
  c.ClientsHeapPiecesCacheMax = n++;
  c.SkipDockerCache = true;
  return c;
}

TEST(DocumentYamlTest, EveryFieldRoundTripsInTableOrder) {
  ClientConfigMetaImpl doc;
  doc.Revision = 1700000000123;
  doc.SchemaVersion = std::string(kSchemaVersion);
  doc.Config.P2P.Peer = EveryFieldSet();
  auto text = ToYaml(doc);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->rfind("revision: 1700000000123\nschemaVersion: 1.0.0\nconfig:\n  p2p:\n"
                        "    peer:\n      subpieceSizeKb: 1\n      streamShuffleWindowSize: 2\n",
                        0),
            0u)
      << *text;
  size_t rewrite = text->find("      rewrite:\n");
  size_t leeway = text->find("      minimumPeerUnavailableLeewayMillis:");
  size_t last = text->find("      skipDockerCache: true\n");
  EXPECT_LT(rewrite, leeway);
  EXPECT_LT(leeway, last);
  EXPECT_EQ(last + std::string("      skipDockerCache: true\n").size(), text->size()) << *text;

  auto back = ClientConfigMetaFromYaml(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, doc);

  auto bytes = ToYaml(doc.Config);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->rfind("p2p:\n  peer:\n    subpieceSizeKb: 1\n", 0), 0u) << *bytes;
  auto p2p = P2pFromYaml(*bytes);
  ASSERT_TRUE(p2p) << p2p.error().message();
  EXPECT_EQ(*p2p, doc.Config);
}

TEST(DocumentYamlTest, AbsentSettingsAreDefaultedByTheGetters) {
  auto doc = ClientConfigMetaFromYaml(
      "revision: 42\nschemaVersion: \"1.0.0\"\nconfig:\n  p2p:\n    peer:\n"
      "      subpieceSizeKb: 1024\n      numberOfDownloadFromPeerWorkers: 2\n"
      "      futureSetting: ignored\n");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->GetRevision(), 42);
  EXPECT_EQ(doc->GetSchemaVersion(), "1.0.0");
  const ClientConfig& c = doc->GetConfig().P2P.Peer;
  EXPECT_EQ(c.GetSubpieceSize(), 1024);
  EXPECT_EQ(c.GetMaximumPeersToServe(), 16);
  EXPECT_EQ(c.GetMaximumCallTimeout(), seconds(30));
  EXPECT_EQ(c.GetStreamShuffleWindowSize(), 80);
  EXPECT_TRUE(c.GetRewrite().empty());
}

class OtherConfig final : public ClientConfig {
 public:
  commons::Duration GetAuthnCacheExpiry() const override { return {}; }
  int64_t GetAuthnLruCacheSize() const override { return 0; }
  commons::Duration GetAuthzCacheExpiry() const override { return {}; }
  int64_t GetAuthzLruCacheSize() const override { return 0; }
  int64_t GetClientsHeapPiecesCacheMax() const override { return 0; }
  commons::Duration GetDeleteFileWait() const override { return {}; }
  int64_t GetDownloadRateLimit() const override { return 0; }
  int64_t GetDownloadsToRecalculateFactor() const override { return 0; }
  double GetExcludeTrackersFactor() const override { return 0; }
  commons::Duration GetManifestCacheExpiry() const override { return {}; }
  int64_t GetManifestLruCacheSize() const override { return 0; }
  commons::Duration GetMaximumCallTimeout() const override { return {}; }
  commons::Duration GetMaximumErrorDelay() const override { return {}; }
  int64_t GetMaximumFilesToKeep() const override { return 0; }
  int64_t GetMaximumMBToKeep() const override { return 0; }
  int64_t GetMaximumNumberOfCallRetries() const override { return 0; }
  int64_t GetMaximumPeersToServe() const override { return 0; }
  commons::Duration GetMinimumPeerUnavailableLeeway() const override { return {}; }
  int64_t GetNumberOfDownloadFromPeerWorkers() const override { return 0; }
  int64_t GetNumberOfDownloadFromTrackerWorkers() const override { return 0; }
  int64_t GetNumberOfDownloadReleaseBundleWorkers() const override { return 0; }
  commons::Duration GetReleaseBundleDownloadTimeout() const override { return {}; }
  const std::map<std::string, std::string>& GetReleaseBundleKeys() const override { return k_; }
  commons::Duration GetReportAvailabilityInterval() const override { return {}; }
  const std::vector<RawTranslator>& GetRewrite() const override { return r_; }
  bool GetSkipChecksumVerification() const override { return false; }
  bool GetSkipDockerCache() const override { return false; }
  int64_t GetStreamShuffleWindowSize() const override { return 0; }
  int64_t GetSubpieceSize() const override { return 0; }
  int64_t GetUploadRateLimit() const override { return 0; }
  commons::Duration GetWatchFolderScanInterval() const override { return {}; }

 private:
  std::map<std::string, std::string> k_;
  std::vector<RawTranslator> r_;
};

TEST(NewP2pPeerConfigInterfaceTest, CopiesTheRecordAndRefusesOtherTypes) {
  const ClientConfigImpl impl = EveryFieldSet();
  auto p2p = NewP2pPeerConfigInterface(impl);
  ASSERT_TRUE(p2p);
  EXPECT_EQ(p2p->P2P.Peer, impl);

  auto other = NewP2pPeerConfigInterface(OtherConfig());
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("OtherConfig is not supported"), std::string::npos)
      << other.error().message();
}

class ParseTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    std::string path = dir_.path() + "/system.yaml";
    std::ofstream(path) << text;
    return path;
  }
  commons::Result<P2p> ParseFile(const std::string& path) {
    return Parse(commons::Context::Background(), logger_, path);
  }
  int Warnings() const {
    std::string text = logger_.Text();
    int n = 0;
    for (size_t at = text.find("warn "); at != std::string::npos; at = text.find("warn ", at + 1)) {
      ++n;
    }
    return n;
  }

  commons::sysconfig::testutil::ScopedEnv env_;
  commons::sysconfig::testutil::TempDir dir_;
  commons::sysconfig::testutil::ChannelLogger logger_;
};

TEST_F(ParseTest, ValidFileWithRewriteRulesInOrder) {
  auto p2p = ParseFile(Write("p2p:\n  peer:\n    subpieceSizeKb: 2048\n    rewrite:\n"
                             "      - from: docker.io/\n        to: remote/\n"
                             "      - from: quay.io/\n        to: other/\n"
                             "    releaseBundleKeys:\n      KeyA: abc\n"
                             "    excludeTrackersFactor: 0.5\n"));
  ASSERT_TRUE(p2p) << p2p.error().message();
  const ClientConfigImpl& peer = p2p->P2P.Peer;
  EXPECT_EQ(peer.GetSubpieceSize(), 2048);
  EXPECT_EQ(peer.GetRewrite(),
            (std::vector<RawTranslator>{{"docker.io/", "remote/"}, {"quay.io/", "other/"}}));
  EXPECT_EQ(peer.GetReleaseBundleKeys(), (std::map<std::string, std::string>{{"KeyA", "abc"}}));
  EXPECT_EQ(peer.GetExcludeTrackersFactor(), 0.5);
  EXPECT_EQ(logger_.Text(), "");
}

TEST_F(ParseTest, StrictCheckOnlyWarns) {
  const struct {
    const char* name;
    const char* yaml;
  } cases[] = {
      {"unknown key", "p2p:\n  peer:\n    subpieceSizeKb: 4096\n    noSuchSetting: 1\n"},
      {"duplicate key", "p2p:\n  peer:\n    subpieceSizeKb: 4096\n    subpieceSizeKb: 8\n"},
      {"text for a number", "p2p:\n  peer:\n    subpieceSizeKb: \"4096\"\n"},
  };
  for (const auto& c : cases) {
    commons::sysconfig::testutil::ChannelLogger logger;
    auto p2p = Parse(commons::Context::Background(), logger, Write(c.yaml));
    ASSERT_TRUE(p2p) << c.name << ": " << p2p.error().message();
    EXPECT_EQ(p2p->P2P.Peer.GetSubpieceSize(), 4096) << c.name;
    std::string text = logger.Text();
    EXPECT_EQ(text.rfind("warn Failed validating peer configuration: ", 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << c.name << ": one line, got " << text;
  }
}

TEST_F(ParseTest, EnvironmentOverridesTheFile) {
  env_.Set("TV_P2P_PEER_SUBPIECESIZEKB", "1048576");
  env_.Set("TV_P2P_PEER_MAXIMUMPEERSTOSERVE", "3");
  auto p2p = ParseFile(Write("p2p:\n  peer:\n    subpieceSizeKb: 2048\n"));
  ASSERT_TRUE(p2p) << p2p.error().message();
  EXPECT_EQ(p2p->P2P.Peer.GetSubpieceSize(), 1048576);
  EXPECT_EQ(p2p->P2P.Peer.GetMaximumPeersToServe(), 3);
}

TEST_F(ParseTest, MissingFileFailsInTheRewriteStep) {
  auto p2p = ParseFile(dir_.path() + "/absent.yaml");
  ASSERT_FALSE(p2p);
  EXPECT_EQ(Warnings(), 1);
  EXPECT_EQ(logger_.Text().rfind(
                "warn Couldn't read system.yaml file thus failed to read rewrite rules " +
                    p2p.error().message(),
                0),
            0u)
      << logger_.Text();
}

TEST_F(ParseTest, WrittenBytesParseBackWithoutWarnings) {
  P2p written;
  written.P2P.Peer = EveryFieldSet();
  auto text = ToYaml(written);
  ASSERT_TRUE(text);
  auto p2p = ParseFile(Write(*text));
  ASSERT_TRUE(p2p) << p2p.error().message();
  EXPECT_EQ(*p2p, written);
  EXPECT_EQ(logger_.Text(), "");
}

}  // namespace
}  // namespace p2p::common::config
