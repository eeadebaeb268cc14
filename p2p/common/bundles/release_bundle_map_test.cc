#include "p2p/common/bundles/release_bundle_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commons/base/format.h"

namespace p2p::common::bundles {
namespace {

using bundles::Action;
using bundles::InternalBundleDescriptorPtr;
using bundles::State;

InternalBundleDescriptorPtr Bundle(Action action, std::string token, std::string version = "1.0") {
  return bundles::NewInternalBundleDescriptor("rb", std::move(version), {}, {}, std::move(token),
                                            action);
}

// A map whose callback records its arguments and fails while `fail` is set.
struct Recorded {
  std::vector<std::pair<std::string, State>> calls;
  bool fail = false;
  std::unique_ptr<ReleaseBundleMap> map =
      NewReleaseBundleMap([this](const std::string& id, State state) -> commons::Status {
        calls.emplace_back(id, state);
        if (fail) {
          return commons::Unexpected(commons::Errorf(
              "previous ongoing %v bundle opration for RB %s has not finished yet on peer %v",
              State::Inprogress, id, "peer-1"));
        }
        return {};
      });
};

enum class Held { kNothing, kAdd, kDelete };
enum class Op { kAdd, kDelete, kForget };
// What the map holds for the id after the operation: nothing, what it held before, or the
// descriptor of the operation.
enum class After { kNothing, kBefore, kNew };

TEST(ReleaseBundleMapTest, StateTable) {
  const std::string kBusy =
      "previous ongoing 2 bundle opration for RB rb:1.0 has not finished yet on peer peer-1";
  const struct {
    const char* name;
    Held held;
    Op op;
    bool callback_fails;
    bool stored;
    std::string error;
    std::vector<std::pair<std::string, State>> calls;
    After after;
  } cases[] = {
      {"add to nothing", Held::kNothing, Op::kAdd, false, true, "", {}, After::kNew},
      {"delete without add",
       Held::kNothing,
       Op::kDelete,
       false,
       false,
       "cannot perform Delete bundle rb:1.0: no previous Add bundle action was performed",
       {},
       After::kNothing},
      {"add again", Held::kAdd, Op::kAdd, false, false, "", {}, After::kBefore},
      {"delete an add",
       Held::kAdd,
       Op::kDelete,
       false,
       true,
       "",
       {{"rb:1.0", State::Done}},
       After::kNew},
      {"delete an add still in progress",
       Held::kAdd,
       Op::kDelete,
       true,
       false,
       kBusy,
       {{"rb:1.0", State::Done}},
       After::kBefore},
      {"add a delete",
       Held::kDelete,
       Op::kAdd,
       false,
       true,
       "",
       {{"rb:1.0", State::Unknown}},
       After::kNew},
      {"add a delete still in progress",
       Held::kDelete,
       Op::kAdd,
       true,
       false,
       kBusy,
       {{"rb:1.0", State::Unknown}},
       After::kBefore},
      {"delete again", Held::kDelete, Op::kDelete, false, false, "", {}, After::kBefore},
      {"forget nothing", Held::kNothing, Op::kForget, false, false, "", {}, After::kNothing},
      {"forget an add", Held::kAdd, Op::kForget, false, false, "", {}, After::kNothing},
      {"forget a delete", Held::kDelete, Op::kForget, false, false, "", {}, After::kNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r;
    InternalBundleDescriptorPtr before;
    if (c.held != Held::kNothing) {
      before = Bundle(Action::Add, "first add");
      ASSERT_TRUE(*r.map->AttemptToStoreBundleToAdd(before));
    }
    if (c.held == Held::kDelete) {
      before = Bundle(Action::Delete, "first delete");
      ASSERT_TRUE(*r.map->AttemptToStoreBundleToDelete(before));
    }
    r.calls.clear();
    r.fail = c.callback_fails;

    auto incoming = Bundle(c.op == Op::kDelete ? Action::Delete : Action::Add, "incoming");
    if (c.op == Op::kForget) {
      r.map->Delete("rb:1.0");
    } else {
      auto result = c.op == Op::kAdd ? r.map->AttemptToStoreBundleToAdd(incoming)
                                     : r.map->AttemptToStoreBundleToDelete(incoming);
      if (c.error.empty()) {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, c.stored);
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
      }
    }
    EXPECT_EQ(r.calls, c.calls);

    auto snapshot = r.map->GetBundlesSnapshot();
    switch (c.after) {
      case After::kNothing:
        EXPECT_TRUE(snapshot.empty());
        break;
      case After::kBefore:
        ASSERT_EQ(snapshot.size(), 1u);
        EXPECT_EQ(snapshot[0], before);  // the same descriptor, not a copy
        break;
      case After::kNew:
        ASSERT_EQ(snapshot.size(), 1u);
        EXPECT_EQ(snapshot[0], incoming);
        break;
    }

    // Once forgotten, or after a refused delete of nothing, an add is stored without asking.
    if (c.after == After::kNothing) {
      r.calls.clear();
      r.fail = true;
      EXPECT_TRUE(*r.map->AttemptToStoreBundleToAdd(Bundle(Action::Add, "later")));
      EXPECT_TRUE(r.calls.empty());
    }
    // A refused transition leaves the way open for the same one once the callback agrees.
    if (c.callback_fails) {
      r.fail = false;
      auto again = c.op == Op::kAdd ? r.map->AttemptToStoreBundleToAdd(incoming)
                                    : r.map->AttemptToStoreBundleToDelete(incoming);
      EXPECT_TRUE(again && *again);
    }
  }
}

TEST(ReleaseBundleMapTest, KeepsBundlesApartByNameAndVersion) {
  Recorded r;
  EXPECT_TRUE(r.map->GetBundlesSnapshot().empty());
  ASSERT_TRUE(*r.map->AttemptToStoreBundleToAdd(Bundle(Action::Add, "a", "1.0")));
  ASSERT_TRUE(*r.map->AttemptToStoreBundleToAdd(Bundle(Action::Add, "b", "2.0")));
  ASSERT_TRUE(*r.map->AttemptToStoreBundleToDelete(Bundle(Action::Delete, "c", "2.0")));
  std::set<std::pair<std::string, Action>> held;
  for (const auto& d : r.map->GetBundlesSnapshot()) held.emplace(d->Id, d->Action);
  EXPECT_EQ(held, (std::set<std::pair<std::string, Action>>{{"rb:1.0", Action::Add},
                                                            {"rb:2.0", Action::Delete}}));
  EXPECT_EQ(r.calls, (std::vector<std::pair<std::string, State>>{{"rb:2.0", State::Done}}));
}

// The callback runs under the write lock: a reader that comes while it runs waits, and then sees
// the transition complete, never the descriptor it replaces.
TEST(ReleaseBundleMapTest, ReaderWaitsWhileCallbackRuns) {
  std::mutex mu;
  std::condition_variable cv;
  bool in_callback = false;
  bool reader_started = false;
  auto map = NewReleaseBundleMap([&](const std::string&, State) -> commons::Status {
    std::unique_lock lock(mu);
    in_callback = true;
    cv.notify_all();
    cv.wait(lock, [&] { return reader_started; });
    lock.unlock();
    // Gives the reader time to reach the lock; the outcome does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return {};
  });
  ASSERT_TRUE(*map->AttemptToStoreBundleToAdd(Bundle(Action::Add, "add")));
  auto del = Bundle(Action::Delete, "delete");

  std::vector<InternalBundleDescriptorPtr> seen;
  std::thread reader([&] {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return in_callback; });
      reader_started = true;
      cv.notify_all();
    }
    seen = map->GetBundlesSnapshot();
  });
  auto stored = map->AttemptToStoreBundleToDelete(del);
  reader.join();
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], del);
}

TEST(ReleaseBundleMapTest, ConcurrentTransitionsAndSnapshots) {
  std::atomic<int> callbacks{0};
  auto map = NewReleaseBundleMap([&](const std::string&, State) -> commons::Status {
    callbacks.fetch_add(1, std::memory_order_relaxed);
    return {};
  });
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  std::atomic<bool> duplicate{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string version = std::to_string((t + i) % 3);
        switch ((t + i) % 4) {
          case 0:
            (void)map->AttemptToStoreBundleToAdd(Bundle(Action::Add, "a", version));
            break;
          case 1:
            (void)map->AttemptToStoreBundleToDelete(Bundle(Action::Delete, "d", version));
            break;
          case 2:
            map->Delete("rb:" + version);
            break;
          default: {
            std::set<std::string> ids;
            for (const auto& d : map->GetBundlesSnapshot()) {
              if (!ids.insert(d->Id).second) duplicate = true;
            }
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(duplicate);
  EXPECT_LE(map->GetBundlesSnapshot().size(), 3u);
}

}  // namespace
}  // namespace p2p::common::bundles
