#include "ferrant/server/tracker_embedding.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/log/service_logger.h"

namespace ferrant::server {
namespace {

class TrackerDepoConfig final : public config::DepoConfig {
 public:
  std::string GetAccessToken() const override { return "tok"; }
  std::string GetBaseUrl() const override { return "http://127.0.0.1:1/"; }
  std::string GetNodeId() const override { return "depo-node"; }
  commons::Status Load() override { return {}; }
  commons::Status Reload() override { return {}; }
};

TEST(InitTrackerConfigAndLogger, FerrantDefaultsYieldToTheFileAndDifferingPortKeysWarn) {
  struct Case {
    const char* name;
    std::string trackerYaml;
    std::string wantNodeId;
    int64_t wantInternalPort;
    bool warns;
  } cases[] = {
      {"defaults from ferrant", "      internal:\n        port: 9851\n", "depo-node", 9851, false},
      {"file wins",
       "      nodeId: yaml-node\n      internalPort: 9951\n      internal:\n        port: 9851\n",
       "yaml-node", 9951, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commons::sysconfig::testutil::ScopedEnv env;
    commons::sysconfig::testutil::TempDir home;
    env.Set("TV_PRODUCT_HOME", home.path());
    const std::string file =
        home.Write("var/etc/system.yaml", "ferrant:\n  p2p:\n    tracker:\n" + c.trackerYaml);
    auto logger = std::make_shared<blob::testing::CapturingLogger>();
    auto previous = log::SetServiceLogger(logger);
    auto holder = commons::sysconfig::Load(
        file, commons::sysconfig::WithDefaultValues(config::DefaultValues()));
    auto internal = config::NewUnifiedFerrantInternalConfig(holder, home.path() + "/etc",
                                                            home.path() + "/data");
    internal->SetServiceId("tvmove@inst");
    TrackerDepoConfig depo;

    auto [trackerConfig, bearer] =
        InitTrackerConfigAndLogger(commons::Context::Background(), *internal, depo);
    log::SetServiceLogger(previous);
    ASSERT_TRUE(trackerConfig);
    ASSERT_TRUE(bearer);
    EXPECT_EQ(trackerConfig->GetNodeId(), c.wantNodeId);
    EXPECT_EQ(trackerConfig->GetTrackerServiceId(), "tvmove@inst");
    EXPECT_EQ(trackerConfig->GetInternalPort(), c.wantInternalPort);
    bool warned = false;
    for (const auto& line : logger->Lines()) {
      warned |= line.level == commons::log::Level::kWarn &&
                line.text.find(
                    "ferrant.p2p.tracker.internalPort (9951) differs from "
                    "ferrant.p2p.tracker.internal.port (9851)") != std::string::npos;
    }
    EXPECT_EQ(warned, c.warns);
  }
}

}  // namespace
}  // namespace ferrant::server
