// Watching the configuration file. Modification times are set explicitly and every wait is on a
// channel that a listener or the log feeds, so nothing depends on clock granularity or sleeps.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "commons/base/channel.h"
#include "commons/sysenv/sysconfig/sysconfig.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"

namespace commons::sysconfig {
namespace {

using namespace std::chrono_literals;
using testutil::ChannelLogger;
using testutil::ScopedEnv;
using testutil::TempDir;

constexpr time_t kLoadTime = 1'000'000'000;

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("TV_PRODUCT_HOME", dir_.path() + "/home");
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }
  void TearDown() override {
    cancel_();
    if (watching_) {
      EXPECT_TRUE(logger_->WaitFor("debug Watcher config changes stopped gracefully"))
          << logger_->Text();
    }
  }

  HolderPtr Start(const std::string& yaml, std::vector<std::string> keys,
                  std::vector<UpdateListenersFunc> listeners,
                  std::map<std::string, Value> defaults = {}, Duration interval = 20ms) {
    path_ = dir_.Write("home/var/etc/system.yaml", yaml);
    SetModified(path_, kLoadTime);
    watching_ = interval > Duration::zero();
    // Kept until the watch ended: the task stops early once nobody holds the holder.
    holder_ = Load(path_, WithLogger(logger_), WithDefaultValues(std::move(defaults)),
                   WithFileWatchConfig({ctx_, std::move(keys), interval}),
                   WithUpdateListeners(std::move(listeners)));
    return holder_;
  }

  static void SetModified(const std::string& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Content and modification time appear together: the new file is renamed into place.
  void Edit(const std::string& yaml, time_t seconds_after_load) {
    std::string next = dir_.Write("home/var/etc/next.yaml", yaml);
    SetModified(next, kLoadTime + seconds_after_load);
    ASSERT_EQ(std::rename(next.c_str(), path_.c_str()), 0);
  }
  std::string FileText() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A listener that reports each handled change by name.
  UpdateListenersFunc Signal(std::string name) {
    return [changes = changes_, name]() -> Status {
      (void)changes.TrySend(name);
      return {};
    };
  }
  std::string NextChange() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto name = changes_.Recv(ctx);
    cancel();
    return name ? *name : "<no change handled>";
  }

  ScopedEnv env_;
  TempDir dir_;
  std::shared_ptr<ChannelLogger> logger_ = std::make_shared<ChannelLogger>();
  Channel<std::string> changes_{100};
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::string path_;
  bool watching_ = false;
  HolderPtr holder_;
};

TEST_F(WatchTest, ChangeOfAnUpdatableKeyReachesTheHolder) {
  auto holder = Start("app:\n  level: info\n  other: a\n", {"app.level"}, {Signal("changed")});
  EXPECT_EQ(*holder->GetString("app.level"), "info");

  const std::string edited = "app:\n  level: debug\n  other: b\n";
  Edit(edited, 1);
  ASSERT_EQ(NextChange(), "changed");
  EXPECT_EQ(*holder->GetString("app.level"), "debug");
  EXPECT_EQ(*holder->GetString("app.other"), "a") << "only updatable keys change";
  EXPECT_EQ(FileText(), edited) << "the watch never writes the file";
  EXPECT_NE(logger_->Text().find("debug Config file parameter app.level is updated\n"),
            std::string::npos)
      << logger_->Text();
}

TEST_F(WatchTest, PrefixKeyCoversNewAndRemovedKeys) {
  auto holder = Start("app:\n  gone: x\n  count: 5\n  kept: 1\nother: o\n", {"app.*"},
                      {Signal("changed")}, {{"app.gone", "default"}});

  Edit("app:\n  kept: 2\n  fresh: new\nother: p\n", 1);
  ASSERT_EQ(NextChange(), "changed");
  EXPECT_EQ(*holder->GetString("app.kept"), "2");
  EXPECT_EQ(*holder->GetString("app.fresh"), "new");
  EXPECT_EQ(*holder->GetString("app.gone"), "default") << "a removed key takes its load default";
  EXPECT_EQ(holder->GetString("app.count").error().message(), "config key not found: app.count")
      << "a removed key without a default is left with nothing";
  EXPECT_EQ(*holder->GetString("other"), "o");
}

TEST_F(WatchTest, ListenersRunInOrderAndAFailureIsLogged) {
  auto holder =
      Start("a: 1\n", {"a"},
            {Signal("first"), []() -> Status { return Unexpected(Error(kinds::kUnknown, "boom")); },
             Signal("third")});
  Edit("a: 2\n", 1);
  EXPECT_EQ(NextChange(), "first");
  EXPECT_EQ(NextChange(), "third");
  EXPECT_TRUE(logger_->WaitFor("error Failed to execute update listener func, err: boom"));
  EXPECT_EQ(*holder->GetString("a"), "2");
}

TEST_F(WatchTest, EditsMadeBetweenTwoChecksAreHandledOnce) {
  // The first listener call holds the watch task until released, so that two edits land
  // between its checks of the file.
  Channel<int> release(1);
  std::atomic<int> calls{0};
  auto holder = Start("v: 1\n", {"v"}, {[&, changes = changes_]() -> Status {
                        int call = ++calls;
                        (void)changes.TrySend("call " + std::to_string(call));
                        if (call == 1) {
                          auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
                          (void)release.Recv(ctx);
                          cancel();
                        }
                        return {};
                      }});

  Edit("v: 2\n", 1);
  ASSERT_EQ(NextChange(), "call 1");
  Edit("v: 3\n", 2);
  Edit("v: 4\n", 3);
  ASSERT_TRUE(release.Send(Context::Background(), 1));
  ASSERT_EQ(NextChange(), "call 2");
  EXPECT_EQ(*holder->GetString("v"), "4");

  Edit("v: 5\n", 4);
  ASSERT_EQ(NextChange(), "call 3");
  EXPECT_EQ(*holder->GetString("v"), "5");
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(WatchTest, FileThatStopsParsingChangesNothing) {
  auto holder = Start("a: 1\n", {"a"}, {Signal("changed")});
  Edit("a: [1, 2\n", 1);
  ASSERT_TRUE(logger_->WaitFor(
      "error Failed to reload resolvers, err: failed to get changes in the config file"))
      << logger_->Text();
  EXPECT_FALSE(changes_.TryRecv().has_value()) << "no listener runs for a failed re-read";
  EXPECT_EQ(*holder->GetString("a"), "1");

  // The failed change still counts as seen; the next one is handled.
  Edit("a: 3\n", 2);
  ASSERT_EQ(NextChange(), "changed");
  EXPECT_EQ(*holder->GetString("a"), "3");
}

TEST_F(WatchTest, WithoutUpdatableKeysOnlyListenersHear) {
  auto holder = Start("a: 1\n", {}, {Signal("changed")});
  Edit("a: 2\n", 1);
  ASSERT_EQ(NextChange(), "changed");
  EXPECT_NE(
      logger_->Text().find("warn Config file modified, configuration values were not updated\n"),
      std::string::npos)
      << logger_->Text();
  EXPECT_EQ(*holder->GetString("a"), "1");
}

TEST_F(WatchTest, IntervalThatIsNotPositiveStartsNoWatch) {
  auto holder = Start("a: 1\n", {"a"}, {Signal("changed")}, {}, Duration::zero());
  EXPECT_EQ(logger_->Text(),
            "debug Resolved system configuration file path: " + path_ +
                "\n"
                "error Config file watch not started: polling interval 0s is not positive\n");
  EXPECT_EQ(*holder->GetString("a"), "1");
}

}  // namespace
}  // namespace commons::sysconfig
