#include "access/client/platform_config/platform_config_cache.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/client/logging/logger_testutil.h"
#include "commons/base/context_testutil.h"

namespace access_client::platform_config {
namespace {

using namespace std::chrono_literals;

using commons::testutil::kBg;

struct Leader {
  std::string Address;
};

void to_json(nlohmann::json& j, const Leader& l) { j = {{"address", l.Address}}; }
void from_json(const nlohmann::json& j, Leader& l) { j.at("address").get_to(l.Address); }

const ConfigFactory kLeader = FactoryOf<Leader>("Leader");

// The store behind the cache: texts and revisions by key, with a count of loads.
struct FakeStore {
  std::map<std::string, LoadedConfig> entries;
  std::optional<commons::Error> failure;
  int loads = 0;
  std::function<void()> duringLoad;

  LoadConfig Loader() {
    return
        [this](const commons::Context&, const std::string& key) -> commons::Result<LoadedConfig> {
          ++loads;
          if (duringLoad) duringLoad();
          if (failure) return commons::Unexpected(*failure);
          return entries[key];
        };
  }
};

struct Fixture {
  FakeStore store;
  tarvoskit::lru::TimePoint now{1'700'000'000s};
  std::shared_ptr<logging::RecordingLogger> logger = std::make_shared<logging::RecordingLogger>();
  PlatformConfigCachePtr cache;

  explicit Fixture(commons::Duration duration) {
    cache = NewConfigLoadingCache(logger, store.Loader(), duration, [this] { return now; });
  }
  commons::Result<ConfigDataPtr> Get(const ConfigFactory& factory = kLeader) {
    return cache->GetConfig(kBg, "leader", factory);
  }
};

TEST(PlatformConfigCacheTest, EdgeCases) {
  struct Case {
    std::string name;
    commons::Duration duration;
    std::function<void(Fixture&)> run;
  };
  const std::vector<Case> cases = {
      {"no factory fails even for a cached key", 0s,
       [](Fixture& f) {
         f.store.entries["leader"] = {R"({"address":"a:1"})", 3};
         ASSERT_TRUE(f.Get());
         auto got = f.Get(nullptr);
         ASSERT_FALSE(got);
         EXPECT_EQ(got.error().message(), "no factory for key : leader");
         EXPECT_EQ(f.store.loads, 1);
       }},
      {"an empty text gives its revision and is not kept", 0s,
       [](Fixture& f) {
         f.store.entries["leader"] = {"", 4};
         for (int i = 1; i <= 2; ++i) {
           auto got = f.Get();
           ASSERT_TRUE(got) << got.error().message();
           EXPECT_EQ((*got)->Configuration, nullptr);
           EXPECT_EQ((*got)->Revision, 4);
           EXPECT_EQ(f.store.loads, i);
         }
       }},
      {"a text of another shape fails and keeps nothing", 0s,
       [](Fixture& f) {
         f.store.entries["leader"] = {R"({"other":1})", 5};
         EXPECT_FALSE(f.Get());
         EXPECT_FALSE(f.Get());
         EXPECT_EQ(f.store.loads, 2);
       }},
      {"a failed load keeps nothing", 0s,
       [](Fixture& f) {
         f.store.failure = commons::Errorf("store unavailable");
         auto got = f.Get();
         ASSERT_FALSE(got);
         EXPECT_EQ(got.error().message(), "store unavailable");
         f.store.failure.reset();
         f.store.entries["leader"] = {R"({"address":"a:1"})", 1};
         EXPECT_TRUE(f.Get());
         EXPECT_EQ(f.store.loads, 2);
       }},
      {"a stored value comes back as the same object", 0s,
       [](Fixture& f) {
         auto value = std::make_shared<TypedConfigValue<Leader>>("Leader", Leader{"b:2"});
         f.cache->StoreConfig(kBg, "leader", value, 7);
         auto got = f.Get();
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ((*got)->Configuration, value);
         EXPECT_EQ((*got)->Revision, 7);
         EXPECT_EQ(ValueAs<Leader>(*got)->Address, "b:2");
         EXPECT_EQ(f.store.loads, 0);
         using Entry = logging::RecordingLogger::Entry;
         EXPECT_EQ(f.logger->Entries(),
                   (std::vector<Entry>{{"DEBUG", "Config added to cache: leader"},
                                       {"DEBUG", "Config found in cache: {Leader,7}"}}));
       }},
      {"a newer entry stored during a load or before a conditional store stays", 0s,
       [](Fixture& f) {
         f.store.entries["leader"] = {R"({"address":"a:1"})", 4};
         auto newer = std::make_shared<TypedConfigValue<Leader>>("Leader", Leader{"b:2"});
         f.store.duringLoad = [&] { f.cache->StoreConfig(kBg, "leader", newer, 5); };
         auto loaded = f.Get();
         ASSERT_TRUE(loaded);
         EXPECT_EQ((*loaded)->Revision, 4);
         f.store.duringLoad = nullptr;
         auto old = std::make_shared<TypedConfigValue<Leader>>("Leader", Leader{"c:3"});
         EXPECT_FALSE(f.cache->StoreConfigUnlessNewer(kBg, "leader", old, 4));
         auto kept = f.Get();
         ASSERT_TRUE(kept);
         EXPECT_EQ((*kept)->Configuration, newer);
         EXPECT_TRUE(f.cache->StoreConfigUnlessNewer(kBg, "leader", old, 5));
         EXPECT_EQ((*f.Get())->Configuration, old);
         EXPECT_EQ(f.store.loads, 1);
       }},
      {"Clean makes the next read load", 0s,
       [](Fixture& f) {
         f.store.entries["leader"] = {R"({"address":"a:1"})", 1};
         ASSERT_TRUE(f.Get());
         ASSERT_TRUE(f.Get());
         f.cache->Clean();
         auto got = f.Get();
         ASSERT_TRUE(got);
         EXPECT_EQ(ValueAs<Leader>(*got)->Address, "a:1");
         EXPECT_EQ(f.store.loads, 2);
       }},
      {"a negative duration expires after 300 s", -1s,
       [](Fixture& f) {
         f.store.entries["leader"] = {R"({"address":"a:1"})", 1};
         ASSERT_TRUE(f.Get());
         f.now += 300s;
         ASSERT_TRUE(f.Get());
         EXPECT_EQ(f.store.loads, 1);
         f.now += 1ms;
         ASSERT_TRUE(f.Get());
         EXPECT_EQ(f.store.loads, 2);
       }},
      {"a duration of 0 never expires", 0s,
       [](Fixture& f) {
         f.store.entries["leader"] = {R"({"address":"a:1"})", 1};
         ASSERT_TRUE(f.Get());
         f.now += 24h * 365;
         ASSERT_TRUE(f.Get());
         EXPECT_EQ(f.store.loads, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.duration);
    c.run(f);
  }
}

TEST(PlatformConfigCacheTest, ATypedViewSharesTheCachedValueAndRefusesAnotherType) {
  Fixture f(0s);
  f.store.entries["leader"] = {R"({"address":"a:1"})", 2};
  auto got = f.Get();
  ASSERT_TRUE(got) << got.error().message();
  auto again = f.Get();
  ASSERT_TRUE(again);
  EXPECT_EQ(ValueAs<Leader>(*got).get(), ValueAs<Leader>(*again).get());
  EXPECT_EQ(ValueAs<std::string>(*got), nullptr);
  EXPECT_EQ((*got)->Configuration->ToJson(), std::string(R"({"address":"a:1"})"));
  EXPECT_EQ((*got)->ToString(), "{Leader,2}");
}

TEST(PlatformConfigCacheTest, DecoderErrorsDoNotQuoteTheText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A stored value may be a secret; a syntax error would quote what the lexer read of it.
  const std::vector<Case> cases = {
      {"{\"address\":\"s3cr3t\x01\"}",
       "[json.exception.parse_error.101] parse error at line 1, column 19: syntax error while "
       "parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001"},
      {"s3cr3t",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
       "while parsing value - invalid literal"},
      {R"({"address":7})", "[json.exception.type_error.302] type must be string, but is number"},
  };
  for (const Case& c : cases) {
    TypedConfigValue<Leader> value("Leader");
    auto decoded = value.FromJson(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

}  // namespace
}  // namespace access_client::platform_config
