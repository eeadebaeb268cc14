#include "p2p/tracker/service/ha/ha_service.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/client/traceid_appender/traceid_appender.h"
#include "p2p/tracker/service/ha/ha_testutil.h"

namespace p2p::tracker::service::ha {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;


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
    HaFixture f({.joinKey = c.configured});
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
  HaFixture first;
  // Another node generates between this node's read and its write: its key wins.
  first.store->beforeWrite = [&first] {
    first.store->beforeWrite = nullptr;
    first.store->Put("p2p_join_key", std::string(R"({"key":")") + kStoredKey + "\"}");
  };
  auto key = first.ha->AttemptToWriteAndGetInitialJoinKey(kHaCtx);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, kStoredKey);
  EXPECT_THAT(first.Lines(), testing::Contains(HasSubstr("Couldn't set join key")));

  // A configured key that cannot be written: logged, and the stored key is what start-up gets.
  HaFixture configured({.joinKey = kConfiguredKey});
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
  HaFixture f({.joinKey = kConfiguredKey});
  auto key = f.ha->GenerateAndAttemptToSetJoinKey(kHaCtx, std::nullopt);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "could not generate join key. join key is provided by the tracker configuration");
  EXPECT_EQ(f.store->writes, 0);
}

TEST(HaRecords, UnreadableStoreFailsEveryRead) {
  for (bool noEntry : {false, true}) {
    SCOPED_TRACE(noEntry ? "no entry and no error" : "store error");
    HaFixture f({.joinKey = kConfiguredKey});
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
    std::vector<int> led;
    for (int i = 0; i < 3; ++i) {
      f.ha->RegisterLeaderHandler(kHaCtx, [&led, i](const commons::Context&) { led.push_back(i); });
    }
    f.ha->RegisterProxyHandler(kHaCtx, [](const commons::Context&, std::shared_ptr<grpc::Channel>) {
      ADD_FAILURE() << "follower reaction on the leader";
    });
    auto leader = f.ha->CompeteOnLeaderPosition(kHaCtx);
    ASSERT_TRUE(leader);
    EXPECT_EQ(*leader, (LeaderDetails{"localhost:8852", "node-a"}));
    EXPECT_EQ(led, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(f.dials, 0);
    EXPECT_EQ(f.store->Stored("leader_tracker"),
              R"({"address":"localhost:8852","node_id":"node-a"})");
    EXPECT_EQ(f.ha->CurrentLeader(), *leader);
    EXPECT_THAT(f.Lines(), testing::Contains("Toggle leader triggered with self leader = true"));
  }
}

TEST(HaContest, NamedLeaderIsFollowedUntestedWithAConnectionPerReaction) {
  struct Case {
    const char* name;
    int failDial;  // 0: none
    std::vector<int> followed;
    const char* error;  // "" : none
  } cases[] = {
      {"every reaction its own connection", 0, {0, 1, 2}, ""},
      {"a failed second connection stops the third reaction", 2, {0},
       "failed to init grpc connection for proxy tracker router is down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HaFixture f;
    f.failDial = c.failDial;
    f.store->Put("leader_tracker", LeaderJson("node-b"));
    std::vector<int> followed;
    for (int i = 0; i < 3; ++i) {
      f.ha->RegisterProxyHandler(
          kHaCtx, [&followed, i](const commons::Context&, std::shared_ptr<grpc::Channel>) {
            followed.push_back(i);
          });
    }
    f.ha->RegisterLeaderHandler(
        kHaCtx, [](const commons::Context&) { ADD_FAILURE() << "leader reaction on a follower"; });
    auto leader = f.ha->CompeteOnLeaderPosition(kHaCtx);
    if (*c.error == '\0') {
      ASSERT_TRUE(leader) << leader.error().message();
      EXPECT_EQ(leader->NodeId, "node-b");
      EXPECT_EQ(f.dials, 3);
    } else {
      ASSERT_FALSE(leader);
      EXPECT_EQ(leader.error().message(), c.error);
    }
    EXPECT_EQ(followed, c.followed);
    EXPECT_EQ(f.store->writes, 0);
    EXPECT_EQ(f.store->Stored("leader_tracker"), LeaderJson("node-b"));
    // Cached also when a reaction could not get its connection.
    ASSERT_TRUE(f.ha->CurrentLeader());
    EXPECT_EQ(f.ha->CurrentLeader()->NodeId, "node-b");
    EXPECT_THAT(f.Lines(), testing::Contains("Toggle leader triggered with self leader = false"));
  }
}

TEST(HaContest, WriteInterleavedByAnotherNodeFollowsTheWinner) {
  HaFixture f;
  // The other node writes after this node read the empty record and before it writes.
  f.store->beforeWrite = [&f] {
    f.store->beforeWrite = nullptr;
    f.store->Put("leader_tracker", LeaderJson("node-b"));
  };
  int followed = 0;
  f.ha->RegisterProxyHandler(
      kHaCtx, [&](const commons::Context&, std::shared_ptr<grpc::Channel>) { ++followed; });
  auto leader = f.ha->CompeteOnLeaderPosition(kHaCtx);
  ASSERT_TRUE(leader);
  EXPECT_EQ(leader->NodeId, "node-b");
  EXPECT_EQ(f.store->writes, 0);
  EXPECT_EQ(f.store->Stored("leader_tracker"), LeaderJson("node-b"));
  EXPECT_THAT(f.Lines(), testing::Contains(
                             "Couldn't be elected as a leader, using current value input data is "
                             "based on old revision"));
  EXPECT_EQ(followed, 1);
  EXPECT_EQ(f.ha->CurrentLeader(), *leader);
}

TEST(HaContest, TwoNodesOnOneStoreElectOneLeader) {
  HaFixture a;
  HaFixture b({.nodeId = "node-b", .store = a.store});
  auto first = a.ha->CompeteOnLeaderPosition(kHaCtx);
  auto second = b.ha->CompeteOnLeaderPosition(kHaCtx);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->NodeId, "node-a");
  EXPECT_EQ(second->NodeId, "node-a");
  EXPECT_EQ(a.store->writes, 1);
  EXPECT_EQ(b.dials, 0);  // no follower reaction registered, so nothing to dial
}

TEST(HaContest, UnreadableRecordStillCompetes) {
  HaFixture f;
  f.store->failReads = true;
  auto leader = f.ha->CompeteOnLeaderPosition(kHaCtx);
  // The write is tried on an entry of its own, which the empty store accepts.
  EXPECT_EQ(f.store->writes, 1);
  ASSERT_TRUE(leader);
  EXPECT_THAT(f.Lines(),
              testing::Contains(HasSubstr("Couldn't fetch leader address due to error")));
}

TEST(HaLean, WithoutAConnectionFactoryNeverFollows) {
  HaFixture f({.withConnFactory = false});
  f.store->Put("leader_tracker", LeaderJson("node-b"));
  f.ha->RegisterProxyHandler(kHaCtx, [](const commons::Context&, std::shared_ptr<grpc::Channel>) {
    ADD_FAILURE() << "follower reaction without a connection factory";
  });
  auto leader = f.ha->CompeteOnLeaderPosition(kHaCtx);
  ASSERT_FALSE(leader);
  EXPECT_THAT(leader.error().message(), HasSubstr("no connection factory"));
  EXPECT_FALSE(f.ha->CurrentLeader());
  // Neither a daemon nor a report that waits for one.
  f.ha->StartHaDaemon(kHaCtx);
  f.ha->ReportErrorToDaemon(kHaCtx, f.ha->GetRevision(kHaCtx));
  EXPECT_EQ(f.ha->GetRevision(kHaCtx), 0);
}

TEST(HaRoute, AppendRouteToLeaderKeepsMetadataAndAddsTheLeader) {
  namespace appender = access_client::traceid_appender;
  HaFixture f;
  f.store->Put("leader_tracker", LeaderJson("node-b"));
  const commons::Context ctx = appender::AppendToOutgoingContext(kHaCtx, "system-auth", "token");
  auto routed = f.ha->AppendRouteToLeader(ctx);
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ(appender::OutgoingMetadata(*routed),
            (appender::Metadata{{"system-auth", "token"}, {"x-tarvos-route-to", "node-b"}}));

  // Read on every call: a new leader is routed to at once.
  f.store->Put("leader_tracker", LeaderJson("node-c"));
  routed = f.ha->AppendRouteToLeader(ctx);
  ASSERT_TRUE(routed);
  EXPECT_EQ(appender::OutgoingMetadata(*routed).back().second, "node-c");

  f.store->failReads = true;
  routed = f.ha->AppendRouteToLeader(ctx);
  ASSERT_FALSE(routed);
  EXPECT_THAT(routed.error().message(), HasSubstr("getting config failed"));
}

TEST(HaStaleLeader, SameLeaderOrUnreadableRecordDoesNotSwitch) {
  HaFixture f;
  f.store->Put("leader_tracker", LeaderJson("node-b"));
  int followed = 0;
  f.ha->RegisterProxyHandler(
      kHaCtx, [&](const commons::Context&, std::shared_ptr<grpc::Channel>) { ++followed; });
  ASSERT_TRUE(f.ha->CompeteOnLeaderPosition(kHaCtx));
  EXPECT_TRUE(f.ha->HandleStaleLeader(kHaCtx));
  EXPECT_EQ(followed, 1);

  f.store->failReads = true;
  auto stale = f.ha->HandleStaleLeader(kHaCtx);
  ASSERT_FALSE(stale);
  EXPECT_THAT(stale.error().message(), HasSubstr("getting config failed"));
  f.store->failReads = false;

  // A new leader written by another node: one switch, then nothing more to do.
  f.store->Put("leader_tracker", LeaderJson("node-c"));
  EXPECT_TRUE(f.ha->HandleStaleLeader(kHaCtx));
  EXPECT_TRUE(f.ha->HandleStaleLeader(kHaCtx));
  EXPECT_EQ(followed, 2);
  EXPECT_EQ(f.ha->CurrentLeader()->NodeId, "node-c");
}

TEST(HaStaleLeader, NoLeaderCachedYetAndNoSwitchRunningDoesNothing) {
  HaFixture f;
  f.store->Put("leader_tracker", LeaderJson("node-b"));
  EXPECT_TRUE(f.ha->HandleStaleLeader(kHaCtx));
  EXPECT_FALSE(f.ha->CurrentLeader());
  EXPECT_EQ(f.dials, 0);
}

}  // namespace
}  // namespace p2p::tracker::service::ha
