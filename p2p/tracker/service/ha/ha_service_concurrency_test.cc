// The cluster service across tasks: the daemon and its hand-over, the once-guard of the
// stale-leader switch and switches that overlap. Also built under ThreadSanitizer.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/tracker/service/ha/ha_testutil.h"

namespace p2p::tracker::service::ha {
namespace {

const commons::Context kBg = commons::Context::Background();

// A daemon on a task of its own; stopped and joined at the end.
class DaemonTask {
 public:
  explicit DaemonTask(HaService& ha) : ha_(ha), task_([this] { ha_.StartHaDaemon(kBg); }) {}
  ~DaemonTask() {
    ha_.StopHaDaemon();
    task_.join();
  }

 private:
  HaService& ha_;
  std::thread task_;
};

// A follower of node-b with one counting reaction of each kind.
struct Follower {
  explicit Follower(HaOptions options = {}) : f(std::move(options)) {
    f.store->Put("leader_tracker", LeaderJson("node-b"));
    f.ha->RegisterLeaderHandler(kBg, [this](const commons::Context&) { ++led; });
    f.ha->RegisterProxyHandler(kBg,
                               [this](const commons::Context&, std::shared_ptr<grpc::Channel>) {
                                 ++followed;
                                 if (onFollow) onFollow();
                               });
    auto leader = f.ha->CompeteOnLeaderPosition(kBg);
    EXPECT_TRUE(leader && leader->NodeId == "node-b");
  }
  bool RevisionReaches(int64_t revision) {
    return Eventually([&] { return f.ha->GetRevision(kBg) >= revision; });
  }

  HaFixture f;
  std::atomic<int> led = 0;
  std::atomic<int> followed = 0;
  // Set before a switch; runs inside the follower reaction.
  std::function<void()> onFollow;
};

TEST(HaDaemon, ReplacesTheLeaderOnlyForAReportOfTheCurrentRevision) {
  Follower n;
  DaemonTask daemon(*n.f.ha);
  ASSERT_TRUE(n.RevisionReaches(1));  // read once, waiting for reports

  // About a leader the daemon has re-read since: one more read, nothing replaced.
  n.f.ha->ReportErrorToDaemon(kBg, 0);
  ASSERT_TRUE(n.RevisionReaches(2));
  EXPECT_EQ(n.f.store->writes, 0);

  // Two callers saw the same leader fail: the first replaces it, the second only re-reads.
  const int64_t seen = n.f.ha->GetRevision(kBg);
  n.f.ha->ReportErrorToDaemon(kBg, seen);
  n.f.ha->ReportErrorToDaemon(kBg, seen);
  // replacement (+1), read (+1), stale report's read (+1)
  ASSERT_TRUE(n.RevisionReaches(seen + 3));
  EXPECT_EQ(n.f.store->writes, 1);
  EXPECT_EQ(n.f.store->Stored("leader_tracker"),
            R"({"address":"localhost:8852","node_id":"node-a"})");
  EXPECT_EQ(n.led, 1);
  EXPECT_EQ(n.f.ha->CurrentLeader()->NodeId, "node-a");
  EXPECT_EQ(n.f.CountLines("Leader failed to respond, trying to replace it"), 1);
  EXPECT_EQ(n.f.CountLines("Leader: {localhost:8852 node-a}, self: localhost:8852, node-a"), 1);
}

TEST(HaDaemon, ReplacementLostToAnotherNodeFollowsIt) {
  Follower n;
  DaemonTask daemon(*n.f.ha);
  ASSERT_TRUE(n.RevisionReaches(1));
  n.f.store->beforeWrite = [store = n.f.store.get()] {
    store->beforeWrite = nullptr;
    store->Put("leader_tracker", LeaderJson("node-c"));
  };
  n.f.ha->ReportErrorToDaemon(kBg, 1);
  ASSERT_TRUE(n.RevisionReaches(3));
  EXPECT_EQ(n.f.store->writes, 0);
  EXPECT_EQ(n.led, 0);
  EXPECT_EQ(n.followed, 2);
  EXPECT_EQ(n.f.ha->CurrentLeader()->NodeId, "node-c");
  EXPECT_EQ(n.f.CountLines("Couldn't be elected as a leader, using current value"), 1);
}

TEST(HaDaemon, FailedReadsAreRetriedAfterAPause) {
  Follower n;
  n.f.store->failReads = true;
  DaemonTask daemon(*n.f.ha);
  ASSERT_TRUE(Eventually([&] { return n.f.CountLines("Error when reading leader config") >= 2; }));
  EXPECT_EQ(n.f.ha->GetRevision(kBg), 0);
  n.f.store->failReads = false;
  ASSERT_TRUE(n.RevisionReaches(1));
}

TEST(HaReport, ReturnsWhenNoDaemonCanTakeIt) {
  {
    SCOPED_TRACE("never started");
    Follower n;
    n.f.ha->ReportErrorToDaemon(kBg, 0);
  }
  {
    SCOPED_TRACE("stopped before it started: the daemon never runs");
    Follower n;
    n.f.ha->StopHaDaemon();
    n.f.ha->StartHaDaemon(kBg);
    n.f.ha->ReportErrorToDaemon(kBg, 0);
    EXPECT_EQ(n.f.ha->GetRevision(kBg), 0);
  }
  {
    SCOPED_TRACE("stopped after it ran");
    Follower n;
    {
      DaemonTask daemon(*n.f.ha);
      ASSERT_TRUE(n.RevisionReaches(1));
    }
    n.f.ha->ReportErrorToDaemon(kBg, 1);
    EXPECT_EQ(n.f.store->writes, 0);
  }
  {
    SCOPED_TRACE("the caller's context ended while the daemon pauses");
    Follower n({.daemonReadPause = std::chrono::hours(1)});
    n.f.store->failReads = true;
    DaemonTask daemon(*n.f.ha);
    ASSERT_TRUE(Eventually([&] { return n.f.CountLines("Error when reading leader config"); }));
    auto [ended, cancel] = commons::WithCancel(kBg);
    cancel();
    n.f.ha->ReportErrorToDaemon(ended, 0);
  }
  {
    SCOPED_TRACE("the daemon stops while a report waits");
    Follower n({.daemonReadPause = std::chrono::hours(1)});
    n.f.store->failReads = true;
    auto daemon = std::make_unique<DaemonTask>(*n.f.ha);
    ASSERT_TRUE(Eventually([&] { return n.f.CountLines("Error when reading leader config"); }));
    std::atomic<bool> returned = false;
    std::thread reporter([&] {
      n.f.ha->ReportErrorToDaemon(kBg, 0);
      returned = true;
    });
    daemon.reset();  // stops the daemon
    reporter.join();
    EXPECT_TRUE(returned);
  }
}

TEST(HaStaleLeader, TenCallersNoticingOneNewLeaderSwitchOnce) {
  Follower n;
  ASSERT_EQ(n.followed, 1);
  n.f.store->Put("leader_tracker", LeaderJson("node-c"));
  constexpr int kCallers = 10;
  const int readsBefore = n.f.store->reads;
  // The switch holds until every caller has read the record (the switching one twice more: under
  // the lock and for its reactions), so all of them overlap it.
  n.onFollow = [&] {
    EXPECT_TRUE(Eventually([&] { return n.f.store->reads >= readsBefore + kCallers + 2; }));
  };
  std::atomic<int> failed = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      if (!n.f.ha->HandleStaleLeader(kBg)) ++failed;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(n.followed, 2);
  EXPECT_EQ(n.f.dials, 2);
  EXPECT_EQ(n.f.ha->CurrentLeader()->NodeId, "node-c");
  EXPECT_EQ(n.f.CountLines("Toggle leader triggered with self leader = false"), 2);
}

TEST(HaStaleLeader, DuringTheFirstSwitchWaitsForItAndDoesNotSwitchAgain) {
  HaFixture f;
  std::atomic<int> led = 0;
  std::atomic<bool> inSwitch = false;
  std::atomic<int> readsAtSwitch = 0;
  f.ha->RegisterLeaderHandler(kBg, [&](const commons::Context&) {
    ++led;
    readsAtSwitch = f.store->reads.load();
    inSwitch = true;
    // Held until the stale-leader check has read the record: it then finds no leader cached.
    EXPECT_TRUE(Eventually([&] { return f.store->reads > readsAtSwitch; }));
  });
  std::thread contest([&] { EXPECT_TRUE(f.ha->CompeteOnLeaderPosition(kBg)); });
  EXPECT_TRUE(Eventually([&] { return inSwitch.load(); }));
  EXPECT_TRUE(f.ha->HandleStaleLeader(kBg));
  contest.join();
  EXPECT_EQ(led, 1);
  EXPECT_EQ(f.ha->CurrentLeader()->NodeId, "node-a");
}

TEST(HaDaemon, ReplacementAndStaleLeaderSwitchesAreSerialised) {
  Follower n;
  DaemonTask daemon(*n.f.ha);
  ASSERT_TRUE(n.RevisionReaches(1));
  std::thread stale([&] {
    for (int i = 0; i < 20; ++i) (void)n.f.ha->HandleStaleLeader(kBg);
  });
  n.f.ha->ReportErrorToDaemon(kBg, 1);
  stale.join();
  ASSERT_TRUE(n.RevisionReaches(3));
  // The daemon switches after its write and a stale-leader check may switch first; either way
  // the node ends as the leader it wrote, and never as a follower again.
  EXPECT_GE(n.led, 1);
  EXPECT_EQ(n.followed, 1);
  EXPECT_EQ(n.f.ha->CurrentLeader()->NodeId, "node-a");
}

}  // namespace
}  // namespace p2p::tracker::service::ha
