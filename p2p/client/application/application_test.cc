// The life cycle steps of Run that need no network: the join hand-shake and the shutdown order.
#include "p2p/client/application/application.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "access/client/traceid_appender/traceid_appender.h"
#include "p2p/client/testing/tracker_test_base.h"

namespace p2p::client::application {
namespace {

using namespace std::chrono_literals;

// What ran, in order, and whether each step carried the system token.
struct StepJournal {
  std::mutex mu;
  std::vector<std::string> steps;
  Closer Step(std::string name) {
    return [this, name](const commons::Context& ctx) {
      bool token = false;
      for (const auto& [k, v] : access_client::traceid_appender::OutgoingMetadata(ctx)) {
        token = token || (k == "system-auth" && v == "sys-token");
      }
      std::lock_guard lock(mu);
      steps.push_back(name + (token ? "" : " (no token)"));
    };
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu);
    return steps;
  }
};

class JournalWatcher final : public peer::watch_folder::FolderWatcher {
 public:
  explicit JournalWatcher(StepJournal& journal) : journal_(journal) {}
  peer::watch_folder::Closer WatcherForWatchFolder(const commons::Context&) override {
    return journal_.Step("watch folder");
  }

 private:
  StepJournal& journal_;
};

TEST(WaitForCloseTest, RunsTheShutdownListLastFirstWithTheSystemTokenThenTheLeanTracker) {
  StepJournal journal;
  config::testutil::RecordingBearer bearer;
  auto configService = config::NewService(bearer, config::ClientConfigBuilder().Port(9123).Build());
  auto keys = std::make_shared<testing::FixedSystemToken>();
  std::vector<Closer> closers = {journal.Step("connection"), journal.Step("key service"),
                                 journal.Step("tracker client"), journal.Step("traffic watcher"),
                                 journal.Step("grpc server")};
  commons::Channel<int> started(1), stop(0);
  p2p::tracker::application::CloseChannel leanClose(0);
  const auto ctx = commons::Context::Background();

  std::thread lean([&] {
    auto got = leanClose.Recv(ctx);
    std::lock_guard lock(journal.mu);
    journal.steps.push_back(got ? "lean tracker " + *got : "lean tracker closed");
  });
  std::thread closer([&] {
    WaitForClose(ctx, *bearer.logger, *configService,
                 std::make_shared<JournalWatcher>(journal), *keys, started, closers, stop,
                 leanClose);
  });
  auto up = started.Recv(ctx);
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, 1);
  EXPECT_TRUE(journal.Steps().empty()) << "nothing stops before the signal";
  ASSERT_TRUE(stop.Send(ctx, 15));
  closer.join();
  lean.join();

  EXPECT_EQ(journal.Steps(),
            (std::vector<std::string>{"watch folder", "grpc server", "traffic watcher",
                                      "tracker client", "key service", "connection",
                                      "lean tracker 1"}));
  EXPECT_FALSE(bearer.logger->Find(commons::log::Level::kInfo, "Shutdown peer 9123...").empty());
  // The stop queue is read once: a second signal finds nobody reading.
  int again = 15;
  EXPECT_FALSE(stop.TrySend(again).has_value());
}

// A key service whose daemon joins (or not) as told.
class ScriptedDaemon final : public key::Service {
 public:
  explicit ScriptedDaemon(bool joins) : joins_(joins) {}
  commons::Context AttachTokenToContext(const commons::Context& ctx) const override { return ctx; }
  void Close(const commons::Context&) override {}
  void JoinDaemon(const commons::Context& ctx, const commons::Channel<int>& joined) override {
    if (!joins_) return;
    (void)joined.Send(ctx, 1);
    (void)ctx.SleepFor(50ms);
  }

 private:
  const bool joins_;
};

TEST(StartJoinDaemonTest, ReturnsAfterTheFirstJoinOrWhenTheDaemonEndsWithoutOne) {
  for (bool joins : {true, false}) {
    auto [ctx, cancel] = commons::WithTimeout(commons::Context::Background(), 20s);
    StartJoinDaemon(ctx, std::make_shared<ScriptedDaemon>(joins));
    EXPECT_FALSE(ctx.Done()) << "returned by itself, joins=" << joins;
    cancel();
  }
}

}  // namespace
}  // namespace p2p::client::application
