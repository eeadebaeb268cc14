#include "tarvoskit/lru/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarvoskit::lru {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
class ExpiryTest : public ::testing::Test {
 protected:
  TimePoint now_ = TimePoint(1'700'000'000'000ms);
  std::unique_ptr<Cache<std::string, int>> cache_ =
      New<std::string, int>(0, WithExpiry(300s), WithClock([this] { return now_; }));
};

TEST(LruTest, SizeBoundEvictsLeastRecentlyUsed) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::string> ops;  // "+k" adds, "?k" gets
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"get refreshes", 2, {"+a", "+b", "?a", "+c"}, {"a", "c"}, {"b"}},
      {"size one", 1, {"+a", "+b"}, {"b"}, {"a"}},
      {"same key again evicts nothing", 1, {"+a", "+a"}, {"a"}, {}},
      {"re-add refreshes", 2, {"+a", "+b", "+a", "+c"}, {"a", "c"}, {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = New<std::string, int>(c.size);
    for (const auto& op : c.ops) {
      if (op[0] == '+') cache->Add(op.substr(1), 1);
      if (op[0] == '?') {
        EXPECT_TRUE(cache->Get(op.substr(1)));
      }
    }
    EXPECT_EQ(cache->Len(), c.present.size());
    // Check the absent ones first: a Get of a present key would change the order.
    for (const auto& k : c.absent) {
      EXPECT_FALSE(cache->Get(k)) << k;
    }
    for (const auto& k : c.present) {
      EXPECT_TRUE(cache->Get(k)) << k;
    }
  }
}

TEST(LruTest, SizeZeroNeverEvicts) {
  auto cache = New<int, int>(0);
  for (int i = 0; i < 1000; ++i) cache->Add(i, i);
  EXPECT_EQ(cache->Len(), 1000u);
  EXPECT_EQ(cache->Get(0), 0);
}

TEST(LruTest, UpdateElementKeepsPlaceAndAddsNothing) {
  auto cache = New<std::string, int>(2);
  cache->Add("a", 1);
  cache->Add("b", 2);
  cache->UpdateElement("a", 10);  // a stays the oldest
  cache->UpdateElement("x", 5);
  EXPECT_EQ(cache->Len(), 2u);
  cache->Add("c", 3);
  EXPECT_FALSE(cache->Get("a"));
  EXPECT_FALSE(cache->Get("x"));
  EXPECT_EQ(cache->Get("b"), 2);

  cache->UpdateElement("b", 20);
  EXPECT_EQ(cache->Get("b"), 20);
}

TEST(LruTest, TakeMovesAnEntryOutUnreportedAndKeysListTheOrder) {
  std::vector<std::string> evicted;
  auto cache = New<std::string, int>(
      3, WithOnEvicted([&](const std::string& k, int) { evicted.push_back(k); }));
  cache->Add("a", 1);
  cache->Add("b", 2);
  cache->Add("c", 3);
  cache->Get("a");
  EXPECT_EQ(cache->Keys(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(cache->Take("c"), 3);
  EXPECT_EQ(cache->Take("c"), std::nullopt);
  EXPECT_EQ(cache->Keys(), (std::vector<std::string>{"b", "a"}));
  cache->Add("d", 4);  // room again: nothing evicted
  EXPECT_TRUE(evicted.empty());
  EXPECT_EQ(cache->Len(), 3u);
}

TEST(LruTest, RemovalsReportEveryEvictedEntry) {
  std::vector<std::string> evicted;
  auto cache = New<std::string, int>(2, WithOnEvicted([&](const std::string& k, int v) {
                                       evicted.push_back(k + std::to_string(v));
                                     }));
  cache->Add("a", 1);
  cache->Add("b", 2);
  cache->Add("c", 3);  // evicts a
  cache->Remove("b");
  cache->Remove("missing");
  cache->Add("d", 4);
  cache->RemoveOldest();  // c
  cache->RemoveOldest();  // d
  cache->RemoveOldest();  // empty: nothing
  cache->Add("e", 5);
  cache->Clear();
  EXPECT_EQ(evicted, (std::vector<std::string>{"a1", "b2", "c3", "d4", "e5"}));
  EXPECT_EQ(cache->Len(), 0u);
  EXPECT_FALSE(cache->Get("e"));
}

TEST_F(ExpiryTest, ExactlyTheLifetimeIsStillValid) {
  cache_->Add("k", 1);
  cache_->Add("other", 2);
  now_ += 300s;
  EXPECT_EQ(cache_->Get("k"), 1);
  now_ += 1ms;
  EXPECT_EQ(cache_->Len(), 2u);  // lazy: nothing leaves before a Get sees it
  EXPECT_FALSE(cache_->Get("k"));
  EXPECT_EQ(cache_->Len(), 1u);
}

TEST_F(ExpiryTest, AddRestartsTheLifetimeUpdateElementDoesNot) {
  cache_->Add("added", 1);
  cache_->Add("updated", 1);
  now_ += 200s;
  cache_->Add("added", 2);
  cache_->UpdateElement("updated", 2);
  now_ += 100s + 1ms;
  EXPECT_FALSE(cache_->Get("updated"));
  now_ += 200s - 1ms;  // 300 s after the second Add
  EXPECT_EQ(cache_->Get("added"), 2);
  now_ += 1ms;
  EXPECT_FALSE(cache_->Get("added"));
}

TEST_F(ExpiryTest, GetDoesNotExtendTheLifetime) {
  cache_->Add("k", 1);
  now_ += 299s;
  EXPECT_TRUE(cache_->Get("k"));
  now_ += 2s;
  EXPECT_FALSE(cache_->Get("k"));
}

TEST_F(ExpiryTest, RemoveExpiredDropsOnlyTheExpiredAndReportsThem) {
  std::vector<std::string> evicted;
  cache_->SetOnEvicted([&](const std::string& k, int) { evicted.push_back(k); });
  cache_->Add("old", 1);
  cache_->Add("older", 2);
  now_ += 200s;
  cache_->Add("young", 3);
  cache_->Get("old");  // recently used, but as old as before
  now_ += 100s + 1ms;
  cache_->RemoveExpired();
  std::sort(evicted.begin(), evicted.end());
  EXPECT_EQ(evicted, (std::vector<std::string>{"old", "older"}));
  EXPECT_EQ(cache_->Len(), 1u);
  EXPECT_EQ(cache_->Get("young"), 3);
}

TEST(LruTest, LifetimeBelowOneMillisecondExpiresAtOneMillisecond) {
  TimePoint now = TimePoint(5'000ms);
  auto cache = New<std::string, int>(0, WithExpiry(999us), WithClock([&] { return now; }));
  cache->Add("k", 1);
  EXPECT_TRUE(cache->Get("k"));
  now += 1ms;
  EXPECT_FALSE(cache->Get("k"));
}

TEST(LruTest, LifetimesRunOnTheSteadyClock) {
  // A wall clock set back or forward must neither keep nor end an entry.
  EXPECT_TRUE((std::is_same_v<TimePoint::clock, std::chrono::steady_clock>));
}

TEST(LruTest, OptionsApplyInOrder) {
  TimePoint now = TimePoint(5'000ms);
  auto cache =
      New<std::string, int>(0, WithExpiry(1s), WithExpiry(0s), WithClock([&] { return now; }));
  cache->Add("k", 1);
  now += 24h;
  EXPECT_TRUE(cache->Get("k"));  // the later option turned expiry off
}

TEST(LruTest, ConcurrentUseKeepsTheBound) {
  auto cache = New<int, int>(64, WithExpiry(1h));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        int key = (i * 7 + t) % 200;
        cache->Add(key, i);
        (void)cache->Get((key + 3) % 200);
        if (i % 50 == 0) cache->UpdateElement(key, -i);
        if (i % 97 == 0) cache->Remove(key);
        EXPECT_LE(cache->Len(), 64u);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache->Len(), 64u);
}

}  // namespace
}  // namespace tarvoskit::lru
