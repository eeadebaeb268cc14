#include "p2p/tracker/service/ha/ha_service.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/ha/fake_platform_config.h"

namespace p2p::tracker::service::ha {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct HaFixture {
  explicit HaFixture(std::string joinKey = "", std::string nodeId = "node-a") {
    auto c = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
    c->JoinKey = std::move(joinKey);
    c->NodeId = std::move(nodeId);
    c->SelfAddress = "localhost:8852";
    config = c;
    ha = NewHaService(
        commons::Context::Background(), bearer, config, nullptr, store,
        [this](const LeaderDetails& leader) -> commons::Result<std::shared_ptr<grpc::Channel>> {
          dialled.push_back(leader.NodeId);
          return std::shared_ptr<grpc::Channel>();
        });
  }
  std::vector<std::string> Lines() { return sink->Lines(); }

  std::shared_ptr<p2p::common::authentication::LineSink> sink =
      std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer{sink};
  std::shared_ptr<FakePlatformConfig> store = std::make_shared<FakePlatformConfig>();
  p2p::tracker::config::TrackerConfigPtr config;
  std::vector<std::string> dialled;
  HaServicePtr ha;
};

const commons::Context kHaCtx = commons::Context::Background();
constexpr char kStoredKey[] = "00112233445566778899aabbccddeeff";
constexpr char kConfiguredKey[] = "ffeeddccbbaa99887766554433221100";

TEST(HaJoinKey, SettlesTheKeyAtStartUp) {
  struct Case {
    const char* name;
    std::string configured;
    std::optional<std::string> stored;  // the JSON text in the store
    std::string want;                   // "" : a freshly generated key
    int writes;
  } cases[] = {
      {"empty store generates", "", std::nullopt, "", 1},
      {"stored key is kept", "", std::string(R"({"key":")") + kStoredKey + "\"}", kStoredKey, 0},
      {"stored null generates", "", R"({"key":"null"})", "", 1},
      {"configured overwrites", kConfiguredKey, std::string(R"({"key":")") + kStoredKey + "\"}",
       kConfiguredKey, 1},
      {"configured equal is not written", kConfiguredKey,
       std::string(R"({"key":")") + kConfiguredKey + "\"}", kConfiguredKey, 0},
      {"configured into empty store", kConfiguredKey, std::nullopt, kConfiguredKey, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HaFixture f(c.configured);
    if (c.stored) f.store->Put("p2p_join_key", *c.stored);
    auto key = f.ha->AttemptToWriteAndGetInitialJoinKey(kHaCtx);
    ASSERT_TRUE(key) << key.error().message();
    if (c.want.empty()) {
      EXPECT_THAT(*key, MatchesRegex("[0-9a-f]{32}"));
    } else {
      EXPECT_EQ(*key, c.want);
    }
    EXPECT_EQ(f.store->writes, c.writes);
    EXPECT_EQ(f.store->Stored("p2p_join_key"), std::string(R"({"key":")") + *key + "\"}");
  }
}

TEST(HaJoinKey, RefusedWritesTakeWhatTheStoreHolds) {
  // Another node generated first: its key wins.
  HaFixture first;
  first.store->loseNextWriteTo = std::string(R"({"key":")") + kStoredKey + "\"}";
  auto key = first.ha->AttemptToWriteAndGetInitialJoinKey(kHaCtx);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, kStoredKey);
  EXPECT_THAT(first.Lines(), testing::Contains(HasSubstr("Couldn't set join key")));

  // A configured key that cannot be written: logged, and the stored key is what start-up gets.
  HaFixture configured(kConfiguredKey);
  configured.store->Put("p2p_join_key", std::string(R"({"key":")") + kStoredKey + "\"}");
  configured.store->failWrites = true;
  key = configured.ha->AttemptToWriteAndGetInitialJoinKey(kHaCtx);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, kStoredKey);
  EXPECT_THAT(
      configured.Lines(),
      testing::Contains(HasSubstr("Failed to sync user provided join key with centeral config")));
}

TEST(HaJoinKey, GenerationIsRefusedWithAConfiguredKey) {
  HaFixture f(kConfiguredKey);
  auto key = f.ha->GenerateAndAttemptToSetJoinKey(kHaCtx, std::nullopt);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "could not generate join key. join key is provided by the tracker configuration");
  EXPECT_EQ(f.store->writes, 0);
}

TEST(HaRecords, UnreadableStoreFailsEveryRead) {
  for (bool noEntry : {false, true}) {
    SCOPED_TRACE(noEntry ? "no entry and no error" : "store error");
    HaFixture f(kConfiguredKey);
    f.store->failReads = !noEntry;
    f.store->noEntry = noEntry;
    auto leader = f.ha->GetLeaderFromConfig(kHaCtx);
    ASSERT_FALSE(leader);
    EXPECT_THAT(leader.error().message(), HasSubstr("getting config failed"));
    EXPECT_FALSE(leader.error().detail().empty());  // the call stack
    // A configured key does not help while the store cannot be read.
    EXPECT_FALSE(f.ha->AttemptToWriteAndGetInitialJoinKey(kHaCtx));
  }
}

TEST(HaContest, FirstNodeWritesItselfAndLeads) {
  for (const char* stored : {"", R"({"address":"","node_id":"null"})"}) {
    SCOPED_TRACE(stored);
    HaFixture f;
    if (*stored != '\0') f.store->Put("leader_tracker", stored);
    int led = 0;
    f.ha->RegisterLeaderHandler(kHaCtx, [&](const commons::Context&) { ++led; });
    f.ha->RegisterProxyHandler(kHaCtx, [](const commons::Context&, std::shared_ptr<grpc::Channel>) {
      ADD_FAILURE() << "follower reaction on the leader";
    });
    auto leader = f.ha->CompeteOnLeaderPosition(kHaCtx);
    ASSERT_TRUE(leader);
    EXPECT_EQ(*leader, (LeaderDetails{"localhost:8852", "node-a"}));
    EXPECT_EQ(led, 1);
    EXPECT_EQ(f.store->Stored("leader_tracker"),
              R"({"address":"localhost:8852","node_id":"node-a"})");
    EXPECT_EQ(f.ha->CurrentLeader(), *leader);
    EXPECT_THAT(f.Lines(), testing::Contains("Toggle leader triggered with self leader = true"));
  }
}

TEST(HaContest, NamedLeaderIsFollowedUntested) {
  HaFixture f;
  const std::string other = R"({"address":"node-b:8852","node_id":"node-b"})";
  f.store->Put("leader_tracker", other);
  std::vector<int> followed;
  for (int i = 0; i < 2; ++i) {
    f.ha->RegisterProxyHandler(
        kHaCtx, [&followed, i](const commons::Context&, std::shared_ptr<grpc::Channel>) {
          followed.push_back(i);
        });
  }
  auto leader = f.ha->CompeteOnLeaderPosition(kHaCtx);
  ASSERT_TRUE(leader);
  EXPECT_EQ(leader->NodeId, "node-b");
  EXPECT_EQ(f.store->writes, 0);
  EXPECT_EQ(f.store->Stored("leader_tracker"), other);
  EXPECT_EQ(followed, (std::vector<int>{0, 1}));
  EXPECT_EQ(f.dialled, (std::vector<std::string>{"node-b", "node-b"}));  // one connection each
  EXPECT_THAT(f.Lines(), testing::Contains("Toggle leader triggered with self leader = false"));
}

TEST(HaContest, RefusedWriteFollowsTheWinner) {
  HaFixture f;
  f.store->loseNextWriteTo = R"({"address":"node-b:8852","node_id":"node-b"})";
  auto leader = f.ha->CompeteOnLeaderPosition(kHaCtx);
  ASSERT_TRUE(leader);
  EXPECT_EQ(leader->NodeId, "node-b");
  EXPECT_THAT(f.Lines(),
              testing::Contains(HasSubstr("Couldn't be elected as a leader, using current value")));
  EXPECT_EQ(f.ha->CurrentLeader(), *leader);
}

TEST(HaContest, UnreadableRecordStillCompetes) {
  HaFixture f;
  f.store->failReads = true;
  auto leader = f.ha->CompeteOnLeaderPosition(kHaCtx);
  // The write is tried without a revision; reading the winner back fails.
  EXPECT_EQ(f.store->writes, 1);
  ASSERT_TRUE(leader);
  EXPECT_THAT(f.Lines(),
              testing::Contains(HasSubstr("Couldn't fetch leader address due to error")));
}

}  // namespace
}  // namespace p2p::tracker::service::ha
