#include "access/client/utils/expiring_map.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace access_client::utils {
namespace {

using namespace std::chrono_literals;
using Map = ExpiringMap<std::string, int>;

TEST(ExpiringMapTest, EntriesExpireAtOnceAndASweepFreesThemLazily) {
  struct Case {
    commons::Duration expiry;
    commons::Duration sweep;
    bool expires;
    // What Len counts once "a" was seen expired, after one more interval and Set.
    size_t heldAfterAnotherSet;
  };
  const std::vector<Case> cases = {
      {300s, 300s, true, 1},  // "b" swept by the Set
      {300s, 0s, true, 2},    // "b" never swept, still absent
      {0s, 0s, false, 3},     // never expires
  };
  for (const Case& c : cases) {
    tarvoskit::lru::TimePoint now{1'700'000'000s};
    Map map({.expiry = c.expiry, .sweep_interval = c.sweep, .now = [&] { return now; }});
    map.Set("a", 1);
    map.Set("b", 2);
    now += 300s;
    EXPECT_EQ(map.Get("a"), 1);
    now += 1ms;
    EXPECT_EQ(map.Get("a").has_value(), !c.expires);
    now += 300s;
    map.Set("c", 3);
    EXPECT_EQ(map.Len(), c.heldAfterAnotherSet);
    EXPECT_EQ(map.Get("b").has_value(), !c.expires);
    EXPECT_EQ(map.Get("c"), 3);
    map.Clear();
    EXPECT_FALSE(map.Get("c"));
    EXPECT_EQ(map.Len(), 0u);
  }
}

TEST(ExpiringMapTest, ASetStartsTheLifetimeAgain) {
  tarvoskit::lru::TimePoint now{1'700'000'000s};
  Map map({.expiry = 10s, .sweep_interval = 0s, .now = [&] { return now; }});
  map.Set("k", 1);
  now += 9s;
  map.Set("k", 2);
  now += 9s;
  EXPECT_EQ(map.Get("k"), 2);
  map.Delete("k");
  EXPECT_FALSE(map.Get("k"));
}

TEST(ExpiringMapTest, ConcurrentUseFromManyTasks) {
  Map map({.expiry = 1ms, .sweep_interval = 1ms});
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&map, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = std::to_string((t * 7 + i) % 50);
        map.Set(key, i);
        (void)map.Get(key);
        if (i % 500 == 0) map.Clear();
      }
    });
  }
  for (auto& task : tasks) task.join();
  EXPECT_LE(map.Len(), 50u);
}

}  // namespace
}  // namespace access_client::utils
