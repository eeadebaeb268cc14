// The platform configuration service against platform-sim as a real process, through a
// router-mode access client joined by the bootstrap: reads and revision-checked writes, atomic
// updates of two nodes on one record, the change stream and its breaks, and values kept out of
// the log.
#include "access/client/platform_config/platform_config_service.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/client/facade/bootstrap.h"
#include "access/client/logging/logger_testutil.h"
#include "access/client/testing/access_sim_testutil.h"
#include "commons/base/context_testutil.h"

namespace access_client::platform_config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using commons::testutil::kBg;
constexpr const char* kGet = "/com.tarvos.access.v1.config.PlatformConfigResource/GetConfig";
constexpr const char* kSet = "/com.tarvos.access.v1.config.PlatformConfigResource/SetConfig";
constexpr const char* kSubscribe =
    "/com.tarvos.access.v1.config.PlatformConfigResource/OnConfigAffected";

struct Leader {
  std::string address;
};
void to_json(nlohmann::json& j, const Leader& l) { j = {{"address", l.address}}; }
void from_json(const nlohmann::json& j, Leader& l) { j.at("address").get_to(l.address); }
const ConfigFactory kLeader = FactoryOf<Leader>("Leader");

struct Counter {
  int64_t total = 0;
};
void to_json(nlohmann::json& j, const Counter& c) { j = {{"total", c.total}}; }
void from_json(const nlohmann::json& j, Counter& c) { j.at("total").get_to(c.total); }
const ConfigFactory kCounter = FactoryOf<Counter>("Counter");

struct JoinKey {
  std::string key;
};
void to_json(nlohmann::json& j, const JoinKey& k) { j = {{"key", k.key}}; }
void from_json(const nlohmann::json& j, JoinKey& k) { j.at("key").get_to(k.key); }

class PlatformConfigPtest : public testing::AccessSimTest {
 protected:
  void SetUp() override {
    AccessSimTest::SetUp();
    logging::SetLogger(logger_);
    auto client =
        facade::NewAccessClientBootstrap(RouterPort(), Registration(), sim_->join_key(), nullptr)
            ->InitClient(kBg, {});
    ASSERT_TRUE(client) << client.error().message();
    client_ = *client;
  }
  void TearDown() override {
    services_.clear();
    if (client_) (void)client_->Close();
    logging::ResetLoggerForTest();
    AccessSimTest::TearDown();
  }

  // A service of the client (its lifecycle), subscribed to the change stream before it returns.
  PlatformConfigServicePtr Service(commons::Duration retryDeadline = 0s,
                                   commons::Duration retryPollInterval = 0s,
                                   const commons::Context* ctx = nullptr) {
    const uint64_t open = OpenStreams();
    auto service = NewAccessPlatformConfigService(
        ctx ? *ctx : client_->GetLifecycleContext(), client_->GetCredentials(),
        client_->GetGrpcClientProducer(), client_->GetTraceIdSupplier(),
        client_->GetResubscribeCycle(), retryPollInterval, retryDeadline);
    service->AddFactory("leader", kLeader);
    service->AddFactory("counter", kCounter);
    EXPECT_TRUE(Eventually([&] { return OpenStreams() > open; }));
    services_.push_back(service);
    return service;
  }

  static uint64_t OpenStreams() {
    auto n = sim_->OpenStreams("config");
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : 0;
  }
  static void Seed(const std::string& key, const std::string& text, int64_t revision,
                   bool event = false) {
    ASSERT_TRUE(sim_->SeedStore(key, {{"config", text}, {"revision", revision}, {"event", event}}));
  }
  static nlohmann::json Stored(const std::string& key) {
    auto stored = sim_->Store(key);
    EXPECT_TRUE(stored) << stored.error().message();
    return stored ? *stored : nlohmann::json::object();
  }
  static ConfigEntity Read(PlatformConfigService& service, const std::string& key) {
    auto got = service.GetConfig(kBg, key);
    EXPECT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : ConfigEntity();
  }
  bool Logged(const std::string& level, const std::string& text) const {
    for (const auto& [l, m] : logger_->Entries()) {
      if (l == level && m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<logging::RecordingLogger> logger_ = std::make_shared<logging::RecordingLogger>();
  facade::AccessClientPtr client_;
  std::vector<PlatformConfigServicePtr> services_;
};

TEST_F(PlatformConfigPtest, ReadsAndRevisionCheckedWrites) {
  auto service = Service();
  Seed("leader", R"({"address":"a:1"})", 5);

  // Read at 5, written back as 6; the next read is the written object, without a call.
  ConfigEntity entity = Read(*service, "leader");
  EXPECT_EQ(entity.Revision(), 5);
  EXPECT_EQ(ValueAs<Leader>(entity.Data)->address, "a:1");
  const uint64_t reads = GrpcCount(kGet);
  entity.Data = MakeConfigValue<Leader>("Leader", Leader{"b:2"});
  ASSERT_TRUE(service->SetConfig(kBg, entity));
  EXPECT_EQ(Stored("leader")["revision"], 6);
  EXPECT_EQ(Stored("leader")["config"], R"({"address":"b:2"})");
  EXPECT_EQ(Stored("leader")["isSecret"], false);
  ConfigEntity again = Read(*service, "leader");
  EXPECT_EQ(again.Revision(), 6);
  // The written object, or the equal value of the write's own UPDATE event if that came first.
  EXPECT_EQ(ValueAs<Leader>(again.Data)->address, "b:2");
  EXPECT_EQ(GrpcCount(kGet), reads);

  // A caller-made entity: refused without a call while the cache holds revision 3 ...
  Seed("leader", R"({"address":"c:3"})", 3, /*event=*/true);
  ASSERT_TRUE(Eventually([&] { return Read(*service, "leader").Revision() == 3; }));
  const uint64_t writes = GrpcCount(kSet);
  ConfigEntity mine("leader", MakeConfigValue<Leader>("Leader", Leader{"d:4"}));
  auto refused = service->SetConfig(kBg, mine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "input data is based on old revision");
  EXPECT_EQ(GrpcCount(kSet), writes);

  // ... and written as revision 1 over a key at revision 0.
  Seed("fresh", "", 0);
  service->AddFactory("fresh", kLeader);
  ASSERT_TRUE(service->SetConfig(kBg, ConfigEntity("fresh", mine.Data)));
  EXPECT_EQ(Stored("fresh")["revision"], 1);

  // An absent key is an entity without Data at the store's revision, read anew every time.
  Seed("empty", "", 4);
  service->AddFactory("empty", kLeader);
  const uint64_t before = GrpcCount(kGet);
  for (int i = 0; i < 2; ++i) {
    ConfigEntity absent = Read(*service, "empty");
    EXPECT_EQ(absent.Data, nullptr);
    EXPECT_EQ(absent.Revision(), 4);
  }
  EXPECT_EQ(GrpcCount(kGet), before + 2);

  // No factory: no call.
  auto unknown = service->GetConfig(kBg, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no factory for key : nobody");
}

TEST_F(PlatformConfigPtest, CallsCarryTheTraceIdOfTheirContext) {
  auto service = Service();
  Seed("leader", R"({"address":"a:1"})", 1);
  auto ctx = commons::WithValue(kBg, "uber-trace-id", std::string("5f1c0d3e9a7b2c44:1:0:1"));
  ASSERT_TRUE(service->GetConfig(ctx, "leader"));
  auto calls = Entries(kGet);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(Metadata(calls[0], "uber-trace-id"), ElementsAre("5f1c0d3e9a7b2c44:1:0:1"));
}

TEST_F(PlatformConfigPtest, AtomicUpdateEndsOnApplyErrorsAndDeadlines) {
  auto service = Service(1s);
  Seed("counter", R"({"total":1})", 2);

  // A failing apply: one attempt, its own error, nothing written.
  int attempts = 0;
  auto failed = service->AtomicUpdate(kBg, "counter", [&](std::shared_ptr<ConfigValue>) {
    ++attempts;
    return commons::Result<ConfigValuePtr>(
        commons::Unexpected(commons::Errorf("traffic batch is malformed")));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "traffic batch is malformed");
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(GrpcCount(kSet), 0u);

  // A key without factory tries until the deadline.
  auto expired = service->AtomicUpdate(kBg, "unregistered", [](std::shared_ptr<ConfigValue> v) {
    return commons::Result<ConfigValuePtr>(v);
  });
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(),
            "context deadline exceeded. last error: no factory for key : unregistered");

  // An absent key: apply sees no value, and revision 1 is written.
  service->AddFactory("created", kCounter);
  bool sawNone = false;
  auto created = service->AtomicUpdate(kBg, "created", [&](std::shared_ptr<ConfigValue> v) {
    sawNone = v == nullptr;
    return commons::Result<ConfigValuePtr>(MakeConfigValue<Counter>("Counter", {7}));
  });
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(sawNone);
  EXPECT_EQ(Stored("created")["revision"], 1);
  EXPECT_EQ(Stored("created")["config"], R"({"total":7})");
}

TEST_F(PlatformConfigPtest, TwoNodesAddToOneCounterWithoutLosingOrDoublingABatch) {
  Seed("counter", R"({"total":0})", 1);
  auto a = Service(60s, 10ms);
  auto b = Service(60s, 10ms);
  auto add = [](PlatformConfigService& service, std::atomic<int>& failures) {
    for (int i = 0; i < 100; ++i) {
      auto st = service.AtomicUpdate(kBg, "counter", [](std::shared_ptr<ConfigValue> current) {
        if (!current) current = kCounter();
        MutableValueAs<Counter>(current)->total += 1;  // in place, on the private copy
        return commons::Result<ConfigValuePtr>(current);
      });
      if (!st) ++failures;
    }
  };
  // Writes that fail without a newer revision behind them: the retry must not add twice.
  ASSERT_TRUE(sim_->AddFault({{"grpc_method", kSet}, {"code", "UNAVAILABLE"}, {"count", 6}}));
  std::atomic<int> failures{0};
  std::thread ta([&] { add(*a, failures); });
  std::thread tb([&] { add(*b, failures); });
  ta.join();
  tb.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Stored("counter")["config"], R"({"total":200})");
  const int64_t stored = Stored("counter")["revision"];
  EXPECT_EQ(stored, 201);

  // Both caches reach the stored revision through UPDATE events, not through reads.
  for (auto* service : {a.get(), b.get()}) {
    ASSERT_TRUE(Eventually([&] { return Read(*service, "counter").Revision() == stored; }));
  }
  const uint64_t reads = GrpcCount(kGet);
  EXPECT_EQ(ValueAs<Counter>(Read(*a, "counter").Data)->total, 200);
  EXPECT_EQ(ValueAs<Counter>(Read(*b, "counter").Data)->total, 200);
  EXPECT_EQ(GrpcCount(kGet), reads);
}

TEST_F(PlatformConfigPtest, TheChangeStreamKeepsTheCacheCurrent) {
  // Two services of the access client, each with its own cache and stream: two nodes.
  auto a = client_->NewPlatformConfigService();
  auto b = client_->NewPlatformConfigService();
  services_ = {a, b};
  ASSERT_TRUE(Eventually([&] { return OpenStreams() == 2; }));
  for (const auto& s : services_) s->AddFactory("leader", kLeader);
  // Consumer calls are not awaited: they own what they touch.
  struct Seen {
    std::atomic<int> first{0}, second{0};
    std::mutex mu;
    std::vector<int> types;
  };
  auto seen = std::make_shared<Seen>();
  auto& first = seen->first;
  auto& second = seen->second;
  b->AddChangeConsumer([seen](const commons::Context&, const AffectedConfigsResponse& e) {
    ++seen->first;
    std::lock_guard lock(seen->mu);
    seen->types.push_back(e.type);
  });
  b->AddChangeConsumer(
      [seen](const commons::Context&, const AffectedConfigsResponse&) { ++seen->second; });
  Seed("leader", R"({"address":"a:1"})", 1);

  // A's write reaches B's cache: B's next read makes no call.
  ASSERT_EQ(Read(*b, "leader").Revision(), 1);
  ConfigEntity entity = Read(*a, "leader");
  entity.Data = MakeConfigValue<Leader>("Leader", Leader{"b:2"});
  uint64_t reads = GrpcCount(kGet);
  ASSERT_TRUE(a->SetConfig(kBg, entity));
  ASSERT_TRUE(Eventually([&] { return first.load() == 1 && second.load() == 1; }));
  // The consumers and the cache update of one event are not ordered.
  ASSERT_TRUE(Eventually([&] { return Read(*b, "leader").Revision() == 2; }));
  EXPECT_EQ(ValueAs<Leader>(Read(*b, "leader").Data)->address, "b:2");
  EXPECT_EQ(GrpcCount(kGet), reads);

  // KEEP_ALIVE: each consumer once, nothing else.
  ASSERT_TRUE(sim_->ConfigEvent({{"type", "KEEP_ALIVE"}}));
  ASSERT_TRUE(Eventually([&] { return first.load() == 2 && second.load() == 2; }));
  EXPECT_EQ(Read(*b, "leader").Revision(), 2);
  EXPECT_EQ(GrpcCount(kGet), reads);

  // FULL_INVALIDATION: the next read calls the store.
  ASSERT_TRUE(sim_->ConfigEvent({{"type", "FULL_INVALIDATION"}}));
  ASSERT_TRUE(Eventually([&] { return first.load() == 3; }));
  ASSERT_TRUE(Eventually([&] {
    Read(*b, "leader");
    return GrpcCount(kGet) > reads;
  }));
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->types, (std::vector<int>{UPDATE, KEEP_ALIVE, FULL_INVALIDATION}));
  }

  // UNAVAILABLE: a new subscription, which empties the cache.
  Read(*b, "leader");
  reads = GrpcCount(kGet);
  const uint64_t subscriptions = GrpcCount(kSubscribe);
  ASSERT_TRUE(sim_->EndStreams("config", "UNAVAILABLE"));
  ASSERT_TRUE(Eventually([&] { return GrpcCount(kSubscribe) >= subscriptions + 2; }));
  ASSERT_TRUE(Eventually([&] { return OpenStreams() == 2; }));
  Read(*b, "leader");
  EXPECT_EQ(GrpcCount(kGet), reads + 1);
}

TEST_F(PlatformConfigPtest, CancelledStreamsCloseAndEndedContextsBringNoNewSubscription) {
  // CANCELLED from the service ends the reader for good.
  auto service = Service();
  const uint64_t subscriptions = GrpcCount(kSubscribe);
  ASSERT_TRUE(sim_->EndStreams("config", "CANCELLED"));
  ASSERT_TRUE(
      Eventually([&] { return Logged("INFO", "platform config change events gRPC stream"); }));
  ASSERT_TRUE(Eventually([&] { return OpenStreams() == 0; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(GrpcCount(kSubscribe), subscriptions);
  EXPECT_FALSE(Logged("DEBUG", "Resubscribing to stream..."));

  // The end of the reader's context ends its stream; reads and writes still work.
  auto [ctx, cancel] = commons::WithCancel(client_->GetLifecycleContext());
  auto own = Service(0s, 0s, &ctx);
  const uint64_t before = GrpcCount(kSubscribe);
  cancel();
  ASSERT_TRUE(Eventually([&] { return OpenStreams() == 0; }));
  Seed("leader", R"({"address":"a:1"})", 1);
  ConfigEntity entity = Read(*own, "leader");
  entity.Data = MakeConfigValue<Leader>("Leader", Leader{"b:2"});
  EXPECT_TRUE(own->SetConfig(kBg, entity));
  EXPECT_EQ(Stored("leader")["revision"], 2);

  // Close of the access client ends every reader of its services.
  Service();
  ASSERT_TRUE(client_->Close());
  ASSERT_TRUE(Eventually([&] { return OpenStreams() == 0; }));
  const uint64_t closed = GrpcCount(kSubscribe);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(GrpcCount(kSubscribe), closed);
  EXPECT_GE(closed, before + 1);
}

TEST_F(PlatformConfigPtest, TheJoinKeyStaysOutOfTheLog) {
  const std::string marker = "p2p-secret-6b1f9e";
  auto service = Service(1s);
  service->AddFactory("p2p_join_key", FactoryOf<JoinKey>("JoinKey"));
  Seed("p2p_join_key", "", 0);

  // Written, echoed back as UPDATE, read.
  ASSERT_TRUE(service->SetConfig(
      kBg, ConfigEntity("p2p_join_key", MakeConfigValue<JoinKey>("JoinKey", {marker}))));
  ASSERT_TRUE(Eventually([&] { return Logged("DEBUG", "Got config update"); }));
  Read(*service, "p2p_join_key");

  // An undecodable value: the decoder quotes what it read up to the control character.
  const std::string broken = "{\"key\":\"" + marker + "\x01\"}";
  Seed("p2p_join_key", broken, 2, /*event=*/true);
  ASSERT_TRUE(Eventually([&] { return Logged("WARN", "Cannot unmarshal config update"); }));
  ASSERT_TRUE(sim_->ConfigEvent({{"type", "FULL_INVALIDATION"}}));
  std::vector<std::string> errors;
  ASSERT_TRUE(Eventually([&] {
    auto read = service->GetConfig(kBg, "p2p_join_key");
    if (read) return false;
    errors.push_back(read.error().Verbose());
    return true;
  }));
  auto updated = service->AtomicUpdate(kBg, "p2p_join_key", [](std::shared_ptr<ConfigValue> v) {
    return commons::Result<ConfigValuePtr>(v);
  });
  ASSERT_FALSE(updated);
  errors.push_back(updated.error().Verbose());

  EXPECT_THAT(errors[0], HasSubstr("parse error"));
  for (const auto& e : errors) EXPECT_THAT(e, Not(HasSubstr(marker)));
  for (const auto& [level, message] : logger_->Entries()) {
    EXPECT_THAT(message, Not(HasSubstr(marker))) << level;
  }
}

}  // namespace
}  // namespace access_client::platform_config
