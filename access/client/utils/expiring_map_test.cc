#include "access/client/utils/expiring_map.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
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

TEST(ExpiringMapTest, TheDefaultClockIsSteady) {
  // A wall clock set back or forward must neither keep nor end an entry's lifetime.
  EXPECT_TRUE((std::is_same_v<tarvoskit::lru::TimePoint::clock, std::chrono::steady_clock>));
}

// A ticket's store is refused once its key was deleted or the map cleared after it was taken;
// deletions of other keys, and tickets taken after the deletion, do not matter.
TEST(ExpiringMapTest, ATicketStoresOnlyWhatNoInvalidationOvertook) {
  struct Case {
    const char* name;
    std::function<void(Map&)> meanwhile;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Map&) {}, true},
      {"delete of the key", [](Map& m) { m.Delete("k"); }, false},
      {"clear", [](Map& m) { m.Clear(); }, false},
      {"delete of another key", [](Map& m) { m.Delete("other"); }, true},
      {"plain set of the key", [](Map& m) { m.Set("k", 7); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map map({});
    auto ticket = map.Watch("k");
    c.meanwhile(map);
    EXPECT_EQ(map.SetIfCurrent(ticket, 1), c.kept);
    EXPECT_EQ(map.Get("k").value_or(0) == 1, c.kept);
    auto later = map.Watch("k");
    EXPECT_TRUE(
        map.UpdateIfCurrent(later, [](std::optional<int> v) { return v.value_or(0) + 10; }));
  }
  // Two loads of one key in flight: a deletion spoils both, a later one is unaffected.
  Map map({});
  auto first = map.Watch("k");
  auto second = map.Watch("k");
  map.Delete("k");
  auto third = map.Watch("k");
  EXPECT_FALSE(map.SetIfCurrent(first, 1));
  EXPECT_FALSE(map.SetIfCurrent(second, 2));
  EXPECT_TRUE(map.SetIfCurrent(third, 3));
  EXPECT_EQ(map.Get("k"), 3);
}

// Loaders read a versioned source and store through tickets while an invalidator bumps the
// version and deletes the key: once everything has ended, no key holds an old version.
TEST(ExpiringMapTest, LoadsRacingInvalidationsNeverKeepAnOldVersion) {
  Map map({});
  constexpr int kKeys = 4;
  std::atomic<int> versions[kKeys] = {};
  std::atomic<bool> done{false};
  std::vector<std::thread> loaders;
  for (int t = 0; t < 3; ++t) {
    loaders.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        const int k = (t + i) % kKeys;
        const std::string key = std::to_string(k);
        if (map.Get(key)) continue;
        auto ticket = map.Watch(key);
        const int v = versions[k].load();
        std::this_thread::yield();
        map.SetIfCurrent(ticket, v);
      }
    });
  }
  for (int i = 0; i < 3000; ++i) {
    const int k = i % kKeys;
    versions[k].fetch_add(1);
    if (i % 100 == 99) {
      map.Clear();
    } else {
      map.Delete(std::to_string(k));
    }
    if (i % 8 == 0) std::this_thread::yield();
  }
  done = true;
  for (auto& l : loaders) l.join();
  for (int k = 0; k < kKeys; ++k) {
    auto held = map.Get(std::to_string(k));
    if (held) {
      EXPECT_EQ(*held, versions[k].load()) << "key " << k;
    }
  }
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
