#include "p2p/tracker/client/config/config_service.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commons/crypto/primitives.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/ha/fake_platform_config.h"
#include "p2p/tracker/service/ha/stub_ha_service.h"

namespace p2p::tracker::client::config {
namespace {

namespace cc = p2p::common::config;
namespace ha = p2p::tracker::service::ha;
using commons::Duration;
using std::chrono::seconds;

constexpr int64_t kClockMillis = 1700000000123;
constexpr int64_t kNewRevision = 1700000009999;

// A cluster service whose leader record the test sets and whose role switches it triggers.
class ScriptedHaService final : public ha::StubHaService {
 public:
  commons::Result<ha::StoredRecord<ha::LeaderDetails>> GetLeaderFromConfig(
      const commons::Context&) override {
    std::lock_guard lock(mu_);
    ++leaderReads;
    if (!leader) return commons::Unexpected(commons::Errorf("getting config failed boom"));
    return ha::StoredRecord<ha::LeaderDetails>{*leader, std::nullopt};
  }
  void RegisterLeaderHandler(const commons::Context&, ha::LeaderReaction reaction) override {
    leaderReactions.push_back(std::move(reaction));
  }
  void RegisterProxyHandler(const commons::Context&, ha::FollowerReaction reaction) override {
    proxyReactions.push_back(std::move(reaction));
  }
  std::optional<ha::LeaderDetails> CurrentLeader() const override { return std::nullopt; }

  void BecomeLeader() {
    for (auto& r : leaderReactions) r(commons::Context::Background());
  }
  void BecomeFollower() {
    for (auto& r : proxyReactions) r(commons::Context::Background(), nullptr);
  }
  void SetLeader(std::optional<ha::LeaderDetails> l) {
    std::lock_guard lock(mu_);
    leader = std::move(l);
  }
  int LeaderReads() {
    std::lock_guard lock(mu_);
    return leaderReads;
  }

  std::vector<ha::LeaderReaction> leaderReactions;
  std::vector<ha::FollowerReaction> proxyReactions;

 private:
  std::mutex mu_;
  std::optional<ha::LeaderDetails> leader;
  int leaderReads = 0;
};

std::string ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The record as the store keeps it, for a stored document of `revision`.
std::string StoredRecordJson(int64_t revision, const cc::P2p& config) {
  cc::ClientConfigMetaImpl doc;
  doc.Revision = revision;
  doc.SchemaVersion = "1.0.0";
  doc.Config = config;
  return nlohmann::json{
      {"Revision", revision},
      {"ConfigMetaBytes", commons::crypto::primitives::Base64StdEncode(*cc::ToYaml(doc))}}
      .dump();
}

cc::P2p WithReportInterval(int64_t millis) {
  cc::P2p p;
  p.P2P.Peer.ReportAvailabilityIntervalMillis = millis;
  return p;
}

class ConfigServiceTest : public ::testing::Test {
 protected:
  ConfigServiceTest() {
    trackerConfig->NodeId = "node-a";
    trackerConfig->PeerConfigLoadRetries = 3;
    ha->SetLeader(ha::LeaderDetails{"127.0.0.1:8852", "node-a"});
  }

  ServicePtr Make() {
    ServiceOptions options;
    options.sleep = [this](const commons::Context&, Duration d) -> commons::Status {
      {
        std::lock_guard lock(mu);
        sleeps.push_back(d);
      }
      if (onSleep) onSleep();
      return {};
    };
    options.guard = [this](const std::function<void()>& body) {
      try {
        body();
      } catch (const commons::PanicError& e) {
        panic = e.what();
      }
      taskDone.set_value();
    };
    auto files = file::NewService(bearer, etc.path(), [] { return kClockMillis; });
    return NewService(
        commons::Context::Background(), bearer, trackerConfig, store, std::move(files), nullptr, ha,
        [this](int64_t previous) {
          previousRevisions.push_back(previous);
          return kNewRevision;
        },
        cc::DefaultClientConfigValidator(), std::move(options));
  }

  // Becomes leader and waits for the load task.
  void LeadAndWait() {
    ha->BecomeLeader();
    ASSERT_EQ(taskDone.get_future().wait_for(seconds(30)), std::future_status::ready);
  }

  std::filesystem::path PeerDir() const { return std::filesystem::path(etc.path()) / "peer"; }
  void WriteBootstrap(const std::string& text) {
    std::filesystem::create_directories(PeerDir());
    std::ofstream(PeerDir() / "peer.config.import.yaml") << text;
  }
  bool HasLine(std::string_view start) {
    for (const auto& l : sink->Lines()) {
      if (l.starts_with(start)) return true;
    }
    return false;
  }
  std::optional<ClientConfigData> StoredData() {
    auto text = store->Stored("p2p_client_config");
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text);
    ClientConfigData out;
    out.Revision = j.at("Revision").get<int64_t>();
    out.ConfigMetaBytes =
        *commons::crypto::primitives::Base64StdDecode(j.at("ConfigMetaBytes").get<std::string>());
    return out;
  }

  std::shared_ptr<p2p::common::authentication::LineSink> sink =
      std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer{sink};
  std::shared_ptr<p2p::tracker::config::TrackerConfigImpl> trackerConfig =
      std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
  std::shared_ptr<ha::FakePlatformConfig> store = std::make_shared<ha::FakePlatformConfig>();
  std::shared_ptr<ScriptedHaService> ha = std::make_shared<ScriptedHaService>();
  commons::sysconfig::testutil::TempDir etc;

  std::mutex mu;
  std::vector<Duration> sleeps;
  std::function<void()> onSleep;
  std::optional<std::string> panic;
  std::promise<void> taskDone;
  std::vector<int64_t> previousRevisions;
};

TEST_F(ConfigServiceTest, RegistersTheFactoryAndOneReactionOfEachRole) {
  auto service = Make();
  EXPECT_EQ(ha->leaderReactions.size(), 1u);
  EXPECT_EQ(ha->proxyReactions.size(), 1u);
  // The factory is there: a stored record decodes.
  store->Put("p2p_client_config", StoredRecordJson(42, WithReportInterval(60000)));
  ASSERT_TRUE(service->LoadInitial(commons::Context::Background()));
  EXPECT_EQ((*service->GetSnapshot())->GetRevision(), 42);
}

TEST_F(ConfigServiceTest, FreshLeaderPublishesTheDefaultAndStoresNothing) {
  auto service = Make();
  auto before = service->GetSnapshot();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "no peer config was found");

  LeadAndWait();
  EXPECT_FALSE(panic);
  auto snap = service->GetSnapshot();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ((*snap)->GetRevision(), 1);
  EXPECT_EQ((*snap)->ConfigMeta->GetSchemaVersion(), "1.0.0");
  EXPECT_EQ((*snap)->ConfigMeta->GetConfig(), cc::P2p{});
  EXPECT_TRUE((*snap)->ConfigBytes.starts_with("p2p:\n  peer:\n")) << (*snap)->ConfigBytes;
  EXPECT_EQ(store->writes, 0);
  EXPECT_TRUE(HasLine("Loading peer config as new leader..."));
  EXPECT_TRUE(HasLine("No configuration was found -> using default configuration"));
  EXPECT_TRUE(HasLine("Updated and saved peer configuration of revision 1 and schema 1.0.0"));
  EXPECT_TRUE(HasLine("Bootstrap file was not found in path " +
                      (PeerDir() / "peer.config.import.yaml").string()));
  // The folder was made for the next administrator.
  struct stat st {};
  ASSERT_EQ(::stat(PeerDir().c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  auto config = service->GetConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)->GetMaximumFilesToKeep(), 50);
}

TEST_F(ConfigServiceTest, StoredRecordWithoutBytesGivesTheDefault) {
  store->Put("p2p_client_config", R"({"Revision":7,"ConfigMetaBytes":null})");
  auto service = Make();
  ASSERT_TRUE(service->LoadInitial(commons::Context::Background()));
  EXPECT_EQ((*service->GetSnapshot())->GetRevision(), 1);
  EXPECT_TRUE(
      HasLine("No bytes were found for existing configuration with revision 7. Using "
              "default configuration"));
}

TEST_F(ConfigServiceTest, BootstrapFileOverAStoredDocumentIsImportedWithABackup) {
  const int64_t oldRevision = 1600000000000;
  store->Put("p2p_client_config", StoredRecordJson(oldRevision, WithReportInterval(60000)));
  WriteBootstrap("p2p:\n  peer:\n    reportAvailabilityIntervalMillis: 7000\n");
  auto service = Make();
  LeadAndWait();
  EXPECT_FALSE(panic);

  EXPECT_FALSE(std::filesystem::exists(PeerDir() / "peer.config.import.yaml"));
  EXPECT_TRUE(std::filesystem::exists(PeerDir() / "peer.config.bootstrap.1700000000123.yaml"));
  const auto backup = PeerDir() / "peer.config.1600000000000.yaml";
  auto old = cc::P2pFromYaml(ReadWholeFile(backup));
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(*old, WithReportInterval(60000));
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(previousRevisions, std::vector<int64_t>{oldRevision});
  auto stored = StoredData();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Revision, kNewRevision);
  auto doc = cc::ClientConfigMetaFromYaml(stored->ConfigMetaBytes);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Revision, kNewRevision);
  EXPECT_EQ(doc->Config, WithReportInterval(7000));
  EXPECT_EQ((*service->GetSnapshot())->GetRevision(), kNewRevision);
  EXPECT_TRUE(HasLine("Saving peer configuration from bootstrap file"));
  EXPECT_TRUE(HasLine("Replacing existing config with new"));
}

TEST_F(ConfigServiceTest, BootstrapOverNothingStoredStartsFromRevisionOne) {
  WriteBootstrap("p2p:\n  peer:\n    maximumFilesToKeep: 9\n");
  auto service = Make();
  ASSERT_TRUE(service->LoadInitial(commons::Context::Background()));
  EXPECT_EQ(previousRevisions, std::vector<int64_t>{1});
  EXPECT_EQ((*(*service->GetConfig())).GetMaximumFilesToKeep(), 9);
  // No backup of a document that never was.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(PeerDir())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(ConfigServiceTest, AFailedBackupFailsTheImportAfterTheFileWasMoved) {
  store->Put("p2p_client_config", StoredRecordJson(5, WithReportInterval(60000)));
  WriteBootstrap("p2p:\n  peer:\n    maximumFilesToKeep: 9\n");
  // A folder where the backup file would go.
  std::filesystem::create_directories(PeerDir() / "peer.config.5.yaml");
  auto service = Make();
  auto s = service->LoadInitial(commons::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(HasLine("Failed to save backup file for existing config of revision 5 with error: "));
  EXPECT_TRUE(HasLine("Failed to save bootstrap configuration in DB with error: "));
  EXPECT_TRUE(std::filesystem::exists(PeerDir() / "peer.config.bootstrap.1700000000123.yaml"));
  EXPECT_EQ(store->writes, 0);
  EXPECT_FALSE(service->GetSnapshot());
}

TEST_F(ConfigServiceTest, InvalidBootstrapFileEndsTheLeaderAfterItWasRenamed) {
  store->Put("p2p_client_config", StoredRecordJson(5, WithReportInterval(60000)));
  WriteBootstrap("p2p:\n  peer:\n    reportAvailabilityIntervalMillis: 49\n");
  auto service = Make();
  LeadAndWait();
  ASSERT_TRUE(panic);
  EXPECT_NE(panic->find("Failed to load peer config as new leader with error: "
                        "reportAvailabilityIntervalMillis must be in range"),
            std::string::npos)
      << *panic;
  EXPECT_TRUE(std::filesystem::exists(PeerDir() / "peer.config.bootstrap.1700000000123.yaml"));
  EXPECT_EQ(store->writes, 0);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(ConfigServiceTest, UnparsableBootstrapFileStaysAndIsRetried) {
  WriteBootstrap("p2p: [unclosed\n");
  auto service = Make();
  LeadAndWait();
  ASSERT_TRUE(panic);
  EXPECT_TRUE(std::filesystem::exists(PeerDir() / "peer.config.import.yaml"));
  EXPECT_TRUE(HasLine("Failed to load bootstrap file with error: "));
  EXPECT_EQ(sleeps.size(), 2u);
}

TEST_F(ConfigServiceTest, ExhaustedAttemptsPanicAfterDoublingPausesWithNoneAfterTheLast) {
  store->failReads = true;
  trackerConfig->PeerConfigLoadRetriesInitialDelay = seconds(1);
  trackerConfig->PeerConfigLoadRetriesMaxDelay = seconds(30);
  auto service = Make();
  LeadAndWait();
  ASSERT_TRUE(panic);
  EXPECT_TRUE(panic->find("Failed to load peer config as new leader with error store is down "
                          "after 3 retries") != std::string::npos)
      << *panic;
  EXPECT_EQ(sleeps, (std::vector<Duration>{seconds(1), seconds(2)}));
  EXPECT_EQ(store->reads, 3);
  EXPECT_FALSE(service->GetSnapshot());
}

TEST_F(ConfigServiceTest, LeadershipLostWhileRetryingAbortsWithoutPanic) {
  store->failReads = true;
  // The first attempt fails on the store; during the pause another node takes the lead.
  onSleep = [this] { ha->SetLeader(ha::LeaderDetails{"127.0.0.1:9999", "node-b"}); };
  auto service = Make();
  LeadAndWait();
  EXPECT_FALSE(panic) << *panic;
  EXPECT_TRUE(HasLine("Aborted retrying to load peer config: self is not leader anymore"));
  EXPECT_EQ(ha->LeaderReads(), 2);
  EXPECT_EQ(store->reads, 1);
  EXPECT_EQ(sleeps.size(), 1u);
}

TEST_F(ConfigServiceTest, UnreadableLeaderRecordIsRetried) {
  ha->SetLeader(std::nullopt);
  auto service = Make();
  LeadAndWait();
  ASSERT_TRUE(panic);
  EXPECT_TRUE(HasLine("Failed to get leader from platform config service with error: "));
  EXPECT_EQ(ha->LeaderReads(), 3);
  EXPECT_EQ(store->reads, 0);
}

TEST_F(ConfigServiceTest, SaveValidatesStoresAndPublishes) {
  store->Put("p2p_client_config", StoredRecordJson(5, WithReportInterval(60000)));
  auto service = Make();
  ASSERT_TRUE(service->LoadInitial(commons::Context::Background()));

  auto refused = service->Save(commons::Context::Background(), WithReportInterval(49));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(cc::kValidationError));
  EXPECT_EQ((*service->GetSnapshot())->GetRevision(), 5);
  EXPECT_EQ(store->writes, 0);

  ASSERT_TRUE(service->Save(commons::Context::Background(), WithReportInterval(8000)));
  EXPECT_EQ(previousRevisions, std::vector<int64_t>{5});
  auto snap = *service->GetSnapshot();
  EXPECT_EQ(snap->GetRevision(), kNewRevision);
  EXPECT_EQ(*cc::P2pFromYaml(snap->ConfigBytes), WithReportInterval(8000));
  auto stored = StoredData();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Revision, kNewRevision);
  EXPECT_EQ(cc::ClientConfigMetaFromYaml(stored->ConfigMetaBytes)->Config,
            WithReportInterval(8000));
  // A save never writes a backup.
  EXPECT_FALSE(std::filesystem::exists(PeerDir() / "peer.config.5.yaml"));
}

TEST_F(ConfigServiceTest, SaveLosingToAnotherWriterKeepsTheSnapshot) {
  auto service = Make();
  ASSERT_TRUE(service->LoadInitial(commons::Context::Background()));
  store->loseNextWriteTo = StoredRecordJson(77, WithReportInterval(60000));
  auto lost = service->Save(commons::Context::Background(), WithReportInterval(8000));
  ASSERT_FALSE(lost);
  EXPECT_FALSE(lost.error().Is(cc::kValidationError));
  EXPECT_EQ((*service->GetSnapshot())->GetRevision(), 1);
  EXPECT_TRUE(
      HasLine("Failed to save config in DB with error: input data is based on old revision"));
}

TEST_F(ConfigServiceTest, FollowerEmptiesTheSnapshotAndMovesItsBootstrapFileAside) {
  auto service = Make();
  ASSERT_TRUE(service->LoadInitial(commons::Context::Background()));
  ASSERT_TRUE(service->GetSnapshot());

  WriteBootstrap("p2p:\n  peer:\n    maximumFilesToKeep: 9\n");
  ha->BecomeFollower();
  auto snap = service->GetSnapshot();
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "no peer config was found");
  auto config = service->GetConfig();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "no peer config was found");
  EXPECT_FALSE(std::filesystem::exists(PeerDir() / "peer.config.import.yaml"));
  EXPECT_TRUE(std::filesystem::exists(PeerDir() / "peer.config.bootstrap.1700000000123.yaml"));

  // Without a file to move there is nothing to report.
  ha->BecomeFollower();
  EXPECT_FALSE(HasLine("Failed to rename peer bootstrap configuration"));
}

TEST(ClientConfigDataJson, BytesAsPaddedStandardBase64AndNullWhenEmpty) {
  auto store = std::make_shared<ha::FakePlatformConfig>();
  auto sink = std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer(sink);
  auto config = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
  commons::sysconfig::testutil::TempDir etc;
  auto service = NewService(
      commons::Context::Background(), bearer, config, store, file::NewService(bearer, etc.path()),
      nullptr, nullptr, [](int64_t) { return int64_t{12}; }, cc::DefaultClientConfigValidator());
  ASSERT_TRUE(service->Save(commons::Context::Background(), cc::P2p{}));
  auto json = nlohmann::json::parse(*store->Stored("p2p_client_config"));
  EXPECT_EQ(json.at("Revision"), 12);
  const std::string b64 = json.at("ConfigMetaBytes");
  EXPECT_EQ(b64.size() % 4, 0u);
  EXPECT_EQ(b64.find_first_of("-_"), std::string::npos);
  EXPECT_TRUE(commons::crypto::primitives::Base64StdDecode(b64)->starts_with("revision: 12\n"));

  // A record that is not base64 is a read error, not an empty document.
  store->Put("p2p_client_config", R"({"Revision":3,"ConfigMetaBytes":"%%%"})");
  EXPECT_FALSE(service->LoadInitial(commons::Context::Background()));
}

}  // namespace
}  // namespace p2p::tracker::client::config
