// The platform configuration service over an in-memory store with change streams (no gRPC), so
// that it also runs under ThreadSanitizer: the private copy that AtomicUpdate hands to `apply`,
// the waits between failing subscriptions, and registrations while the reader runs.
#include "access/client/platform_config/platform_config_service.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/client/logging/logger_testutil.h"
#include "commons/base/context_testutil.h"

namespace access_client::platform_config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

using commons::testutil::kBg;

struct Counter {
  int64_t total = 0;
};
void to_json(nlohmann::json& j, const Counter& c) { j = {{"total", c.total}}; }
void from_json(const nlohmann::json& j, Counter& c) { j.at("total").get_to(c.total); }

const ConfigFactory kCounter = FactoryOf<Counter>("Counter");

// The store with its streams: writes accepted at the stored revision + 1, each broadcast as
// UPDATE; a switch refuses the next writes; streams end with a chosen error.
class FakeConfigStore {
 public:
  struct Stream final : ConfigChangeStream {
    explicit Stream(FakeConfigStore& s, commons::Context c) : store(s), ctx(std::move(c)) {
      done = ctx.OnDone([this] {
        std::lock_guard lock(store.mu);
        store.cv.notify_all();
      });
    }
    ~Stream() override {
      done = {};
      std::lock_guard lock(store.mu);
      std::erase(store.streams, this);
    }
    commons::Result<AffectedConfigsResponse> Recv() override {
      std::unique_lock lock(store.mu);
      store.cv.wait(lock, [&] { return !queue.empty() || end || ctx.Done(); });
      if (!queue.empty()) {
        auto e = queue.front();
        queue.pop_front();
        return e;
      }
      if (end) return commons::Unexpected(*end);
      return commons::Unexpected(commons::Error(commons::kinds::kCancelled, "context canceled"));
    }
    FakeConfigStore& store;
    commons::Context ctx;
    std::deque<AffectedConfigsResponse> queue;
    std::optional<commons::Error> end;
    commons::DoneRegistration done;
  };

  struct Client final : PlatformConfigResourceClient {
    explicit Client(FakeConfigStore& s) : store(s) {}
    commons::Result<ConfigModel> GetConfig(const commons::Context&,
                                           const std::string& key) override {
      std::lock_guard lock(store.mu);
      ++store.reads;
      ++store.readsByKey[key];
      auto it = store.records.find(key);
      if (it == store.records.end()) return ConfigModel{key, "", 0, false};
      return it->second;
    }
    commons::Status SetConfig(const commons::Context&, const ConfigModel& m) override {
      std::unique_lock lock(store.mu);
      ++store.writes;
      if (store.refuse > 0) {
        --store.refuse;
        return commons::Unexpected(commons::Error(commons::kinds::kFailedPrecondition, "refused"));
      }
      int64_t stored = store.records.count(m.configKey) ? store.records[m.configKey].revision : 0;
      if (m.revision != stored + 1) {
        return commons::Unexpected(commons::Error(commons::kinds::kFailedPrecondition, "stale"));
      }
      store.records[m.configKey] = m;
      store.BroadcastLocked({m, UPDATE});
      lock.unlock();
      if (store.afterWrite) store.afterWrite(m);
      return {};
    }
    commons::Result<std::unique_ptr<ConfigChangeStream>> OnConfigAffected(
        const commons::Context& ctx) override {
      auto stream = std::make_unique<Stream>(store, ctx);
      std::lock_guard lock(store.mu);
      ++store.subscriptions;
      store.streams.push_back(stream.get());
      store.cv.notify_all();
      return std::unique_ptr<ConfigChangeStream>(std::move(stream));
    }
    FakeConfigStore& store;
  };

  PlatformConfigClientProducer Producer() {
    return [this](const commons::Context&)
               -> commons::Result<std::unique_ptr<PlatformConfigResourceClient>> {
      if (failProducer.load()) {
        return commons::Unexpected(commons::Error(commons::kinds::kUnavailable, "no connection"));
      }
      return std::unique_ptr<PlatformConfigResourceClient>(std::make_unique<Client>(*this));
    };
  }

  void Seed(const ConfigModel& m) {
    std::lock_guard lock(mu);
    records[m.configKey] = m;
  }
  void Broadcast(const AffectedConfigsResponse& e) {
    std::lock_guard lock(mu);
    BroadcastLocked(e);
  }
  void EndStreams(const commons::Error& err) {
    std::lock_guard lock(mu);
    for (auto* s : streams) s->end = err;
    cv.notify_all();
  }
  // Waits until `n` subscriptions have been made in all.
  bool WaitSubscriptions(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return subscriptions >= n && !streams.empty(); });
  }
  int Reads(const std::string& key) {
    std::lock_guard lock(mu);
    return readsByKey[key];
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, ConfigModel> records;
  std::vector<Stream*> streams;
  std::map<std::string, int> readsByKey;
  int reads = 0, writes = 0, subscriptions = 0, refuse = 0;
  std::atomic<bool> failProducer{false};
  // Runs after an accepted write, before its reply (on the writer's thread).
  std::function<void(const ConfigModel&)> afterWrite;

 private:
  void BroadcastLocked(const AffectedConfigsResponse& e) {
    for (auto* s : streams) s->queue.push_back(e);
    cv.notify_all();
  }
};

struct ServiceFixture {
  FakeConfigStore store;
  std::shared_ptr<logging::RecordingLogger> logger = std::make_shared<logging::RecordingLogger>();
  std::mutex sleepMu;
  std::vector<commons::Duration> sleeps;
  PlatformConfigServicePtr service;

  explicit ServiceFixture(PlatformConfigOptions options = {}, bool failProducer = false) {
    store.failProducer = failProducer;
    options.logger = logger;
    options.sleep = [this](const commons::Context& ctx, commons::Duration d) -> commons::Status {
      {
        std::lock_guard lock(sleepMu);
        sleeps.push_back(d);
      }
      std::this_thread::sleep_for(1ms);  // no waiting, but no busy loop either
      return ctx.Check();
    };
    service = NewPlatformConfigServiceWithClient(kBg, nullptr, store.Producer(), options);
    service->AddFactory("counter", kCounter);
  }
  ~ServiceFixture() { service.reset(); }  // ends the reader before the store goes

  std::vector<commons::Duration> Sleeps() {
    std::lock_guard lock(sleepMu);
    return sleeps;
  }
  bool Eventually(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; !done();) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  int64_t Total() {
    auto got = service->GetConfig(kBg, "counter");
    if (!got || !*got) return -1;
    return ValueAs<Counter>((*got)->Data)->total;
  }
};

TEST(PlatformConfigServiceTest, ARefusedWriteLeavesTheCachedValueAndCountsTheBatchOnce) {
  ServiceFixture f({.retryPollInterval = 10ms, .retryDeadline = 10s});
  f.store.Seed({"counter", R"({"total":5})", 2, false});
  auto before = f.service->GetConfig(kBg, "counter");
  ASSERT_TRUE(before && *before);
  const ConfigValuePtr shared = (*before)->Data;
  f.store.refuse = 2;

  int attempts = 0;
  auto updated = f.service->AtomicUpdate(kBg, "counter", [&](std::shared_ptr<ConfigValue> current) {
    ++attempts;
    EXPECT_NE(current.get(), shared.get());  // never the object other readers hold
    MutableValueAs<Counter>(current)->total += 10;
    return commons::Result<ConfigValuePtr>(current);
  });
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(ValueAs<Counter>(shared)->total, 5);
  EXPECT_EQ(f.store.records["counter"].config, R"({"total":15})");
  EXPECT_EQ(f.store.records["counter"].revision, 3);
  EXPECT_EQ(f.Total(), 15);
}

TEST(PlatformConfigServiceTest, AWriteWhoseReplyComesAfterANewerEventKeepsTheNewerRevision) {
  ServiceFixture f({.retryPollInterval = 10ms, .retryDeadline = 10s});
  ASSERT_TRUE(f.store.WaitSubscriptions(1));
  f.store.Seed({"counter", R"({"total":1})", 1, false});
  // Events are handled in order: a consumer called for the KEEP_ALIVE behind the competing write
  // means that write is in the cache.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool keptAlive = false;
  };
  auto seen = std::make_shared<Seen>();
  f.service->AddChangeConsumer([seen](const commons::Context&, const AffectedConfigsResponse& e) {
    if (e.type != KEEP_ALIVE) return;
    std::lock_guard lock(seen->mu);
    seen->keptAlive = true;
    seen->cv.notify_all();
  });
  bool once = false;
  f.store.afterWrite = [&](const ConfigModel& m) {
    if (std::exchange(once, true)) return;
    {
      std::lock_guard lock(f.store.mu);
      ConfigModel next{m.configKey, R"({"total":100})", m.revision + 1, false};
      f.store.records[m.configKey] = next;
      f.store.cv.notify_all();
      for (auto* stream : f.store.streams) {
        stream->queue.push_back({next, UPDATE});
        stream->queue.push_back({{}, KEEP_ALIVE});
      }
    }
    std::unique_lock lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, 10s, [&] { return seen->keptAlive; }));
  };

  auto entity = f.service->GetConfig(kBg, "counter");
  ASSERT_TRUE(entity && *entity);
  ConfigEntity next = **entity;
  next.Data = MakeConfigValue<Counter>("Counter", {2});
  ASSERT_TRUE(f.service->SetConfig(kBg, next));
  auto got = f.service->GetConfig(kBg, "counter");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Revision(), 3);
  EXPECT_EQ(ValueAs<Counter>((*got)->Data)->total, 100);

  // So the next update starts from the store's revision instead of being refused to the end.
  auto updated = f.service->AtomicUpdate(kBg, "counter", [](std::shared_ptr<ConfigValue> v) {
    MutableValueAs<Counter>(v)->total += 1;
    return commons::Result<ConfigValuePtr>(v);
  });
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(f.store.records["counter"].config, R"({"total":101})");
}

TEST(PlatformConfigServiceTest, ChangeEvents) {
  struct Case {
    std::string name;
    AffectedConfigsResponse event;
    int64_t total;     // what the next read gives
    int64_t revision;  // and at which revision
    bool reloads;      // whether that read calls the store
    std::string logged = "";
  };
  const std::vector<Case> cases = {
      {"an UPDATE replaces the value, also with an older revision",
       {{"counter", R"({"total":9})", 1, false}, UPDATE},
       9,
       1,
       false},
      {"an undecodable UPDATE leaves the cache",
       {{"counter", R"({"total":"x"})", 8, false}, UPDATE},
       5,
       4,
       false,
       "WARN Cannot unmarshal config update. Err : [json.exception.type_error.302] type must be "
       "number, but is string, Target type : Counter"},
      {"an UPDATE of a key without factory is ignored",
       {{"other", R"({"total":1})", 8, false}, UPDATE},
       5,
       4,
       false,
       "DEBUG Cannot find factory for config update, ignoring. Key: other"},
      {"an UPDATE without configuration is ignored", {{}, UPDATE}, 5, 4, false},
      {"FULL_INVALIDATION empties the cache", {{}, FULL_INVALIDATION}, 5, 4, true},
      {"KEEP_ALIVE changes nothing", {{}, KEEP_ALIVE}, 5, 4, false},
      {"an unknown type changes nothing",
       {{"counter", R"({"total":1})", 9, false}, 17},
       5,
       4,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    f.service->AddFactory("sentinel", kCounter);
    ASSERT_TRUE(f.store.WaitSubscriptions(1));
    f.store.Seed({"counter", R"({"total":5})", 4, false});
    ASSERT_EQ(f.Total(), 5);
    const int reads = f.store.Reads("counter");
    f.store.Broadcast(c.event);
    // Events are handled in order: once the next one is in the cache, this one was handled.
    f.store.Broadcast({{"sentinel", R"({"total":1})", 1, false}, UPDATE});
    ASSERT_TRUE(f.Eventually([&] {
      auto got = f.service->GetConfig(kBg, "sentinel");
      return got && *got && (*got)->Revision() == 1;
    }));
    auto got = f.service->GetConfig(kBg, "counter");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(ValueAs<Counter>((*got)->Data)->total, c.total);
    EXPECT_EQ((*got)->Revision(), c.revision);
    EXPECT_EQ(f.store.Reads("counter"), reads + (c.reloads ? 1 : 0));
    if (!c.logged.empty()) {
      std::vector<std::string> lines;
      for (const auto& [level, message] : f.logger->Entries())
        lines.push_back(level + " " + message);
      EXPECT_THAT(lines, ::testing::Contains(c.logged));
    }
  }
}

TEST(PlatformConfigServiceTest, FailingSubscriptionsWaitLongerUntilAnItemArrives) {
  ServiceFixture f({}, /*failProducer=*/true);
  ASSERT_TRUE(f.Eventually([&] { return f.Sleeps().size() >= 12; }));
  auto sleeps = f.Sleeps();
  sleeps.resize(12);
  EXPECT_THAT(sleeps,
              ElementsAre(10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1280ms, 2560ms, 3s, 3s, 3s));

  // A subscription that received an item subscribes again at once, and waits from 10 ms after.
  f.store.failProducer = false;
  ASSERT_TRUE(f.store.WaitSubscriptions(1));
  const size_t waited = f.Sleeps().size();
  f.store.Broadcast({{}, KEEP_ALIVE});
  f.store.failProducer = true;
  f.store.EndStreams(commons::Error(commons::kinds::kUnavailable, "gone"));
  ASSERT_TRUE(f.Eventually([&] { return f.Sleeps().size() >= waited + 2; }));
  sleeps = f.Sleeps();
  EXPECT_EQ(sleeps[waited], 10ms);
  EXPECT_EQ(sleeps[waited + 1], 20ms);
}

// The failing steps of an update name the key and the error, each in its own place.
TEST(PlatformConfigServiceTest, AFailedUpdateLogsTheKeyAndTheError) {
  auto logged = [](const ServiceFixture& f) {
    std::vector<std::string> lines;
    for (const auto& [level, message] : f.logger->Entries()) lines.push_back(level + " " + message);
    return lines;
  };
  // A refused apply is not retried: the long deadline only keeps a loaded machine from ending
  // the read first.
  ServiceFixture refusing({.retryPollInterval = 1ms, .retryDeadline = 10s});
  EXPECT_FALSE(refusing.service->AtomicUpdate(kBg, "counter", [](std::shared_ptr<ConfigValue>) {
    return commons::Result<ConfigValuePtr>(commons::Unexpected(commons::Errorf("no room")));
  }));
  EXPECT_THAT(logged(refusing),
              ::testing::Contains(
                  "ERROR Could not assemble update config for key: counter, error: no room"));
  // A key without a factory is retried until the deadline, which is long enough for a loaded
  // machine to make the first attempt.
  ServiceFixture unknown({.retryPollInterval = 50ms, .retryDeadline = 2s});
  EXPECT_FALSE(unknown.service->AtomicUpdate(
      kBg, "unregistered",
      [](std::shared_ptr<ConfigValue> v) { return commons::Result<ConfigValuePtr>(v); }));
  EXPECT_THAT(logged(unknown),
              ::testing::Contains("ERROR Could not retrieve config for key: unregistered, "
                                  "error: no factory for key : unregistered"));
}

// Each consumer has a queue of its own: one that blocks on every event holds up neither the
// other consumer nor the order of its events, and closing the service waits until both have
// handled all they were given.
TEST(PlatformConfigServiceTest, ConsumersAreOrderedApartAndDrainedOnClose) {
  auto f = std::make_unique<ServiceFixture>();
  ASSERT_TRUE(f->store.WaitSubscriptions(1));
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::vector<int64_t> blocked, free;
  };
  auto seen = std::make_shared<Seen>();
  f->service->AddChangeConsumer([seen](const commons::Context&, const AffectedConfigsResponse& e) {
    std::unique_lock lock(seen->mu);
    seen->cv.wait(lock, [&] { return seen->release; });
    seen->blocked.push_back(e.configuration.revision);
  });
  f->service->AddChangeConsumer([seen](const commons::Context&, const AffectedConfigsResponse& e) {
    std::this_thread::yield();
    std::lock_guard lock(seen->mu);
    seen->free.push_back(e.configuration.revision);
    seen->cv.notify_all();
  });
  constexpr int kEvents = 20;
  std::vector<int64_t> all;
  for (int i = 1; i <= kEvents; ++i) {
    all.push_back(i);
    f->store.Broadcast({{"elsewhere", "{}", i, false}, KEEP_ALIVE});
  }
  {
    std::unique_lock lock(seen->mu);
    const bool allSeen =
        seen->cv.wait_for(lock, 10s, [&] { return seen->free.size() == all.size(); });
    EXPECT_TRUE(allSeen);
    EXPECT_EQ(seen->free, all);
    EXPECT_TRUE(seen->blocked.empty());
    seen->release = true;
    seen->cv.notify_all();
    if (!allSeen) return;
  }
  f.reset();
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->blocked, all);
}

TEST(PlatformConfigServiceTest, RegistrationsWhileEventsArrive) {
  ServiceFixture f;
  ASSERT_TRUE(f.store.WaitSubscriptions(1));
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::thread registrar([&] {
    for (int i = 0; i < 50; ++i) {
      f.service->AddFactory("key-" + std::to_string(i), kCounter);
      f.service->AddChangeConsumer(
          [calls](const commons::Context&, const AffectedConfigsResponse&) { ++*calls; });
    }
  });
  for (int i = 0; i < 50; ++i) {
    f.store.Broadcast({{"key-" + std::to_string(i), R"({"total":1})", 1, false}, UPDATE});
  }
  registrar.join();
  f.store.Broadcast({{}, KEEP_ALIVE});
  // The last event reaches all 50 consumers.
  ASSERT_TRUE(f.Eventually([&] { return calls->load() >= 50; }));
}

}  // namespace
}  // namespace access_client::platform_config
