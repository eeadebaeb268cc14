#include "p2p/client/peer/watch_folder/poller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"

namespace p2p::client::peer::watch_folder {

void PrintTo(const WatchEvent& e, std::ostream* os) {
  *os << WatchOpName(e.op) << " " << e.path;
  if (!e.oldPath.empty()) *os << " (from " << e.oldPath << ")";
  if (e.isDir) *os << " [dir]";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commons::sysconfig::testutil::TempDir;

// A tree under a temporary folder; paths are relative to its "w" folder, the one watched.
class PollTree {
 public:
  PollTree() { fs::create_directories(W()); }
  std::string W() const { return dir_.path() + "/w"; }
  std::string At(const std::string& rel) const { return W() + "/" + rel; }
  std::string Outside(const std::string& rel) const { return dir_.path() + "/out/" + rel; }
  void Write(const std::string& rel, const std::string& content) const {
    dir_.Write("w/" + rel, content);
  }
  void Append(const std::string& rel, const std::string& more) const {
    std::ofstream(At(rel), std::ios::binary | std::ios::app) << more;
  }
  // Moves the modification time to a fixed point in the past, so a later change shows even on
  // a file system with coarse times.
  void Age(const std::string& rel) const {
    struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, At(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

 private:
  TempDir dir_;
};

WatchEvent Ev(WatchOp op, const PollTree& t, const std::string& rel, const std::string& from = "",
              bool dir = false) {
  return {op, t.At(rel), from.empty() ? "" : t.At(from), dir};
}

struct PollCase {
  const char* name;
  std::function<void(const PollTree&)> before;  // the tree when watching starts
  std::function<void(const PollTree&)> change;
  std::function<std::vector<WatchEvent>(const PollTree&)> expected;
};

TEST(PollingWatcherTest, EachChangeGivesExactlyItsEvents) {
  using Op = WatchOp;
  const std::vector<PollCase> cases = {
      {"create", [](const PollTree&) {}, [](const PollTree& t) { t.Write("a", "1"); },
       [](const PollTree& t) { return std::vector{Ev(Op::kCreate, t, "a")}; }},
      {"append", [](const PollTree& t) { t.Write("a", "1"); },
       [](const PollTree& t) { t.Append("a", "2"); },
       [](const PollTree& t) { return std::vector{Ev(Op::kWrite, t, "a")}; }},
      {"rewrite to the same size with a new time",
       [](const PollTree& t) {
         t.Write("a", "1234");
         t.Age("a");
       },
       [](const PollTree& t) { t.Write("a", "abcd"); },
       [](const PollTree& t) { return std::vector{Ev(Op::kWrite, t, "a")}; }},
      {"delete", [](const PollTree& t) { t.Write("sub/a", "1"); },
       [](const PollTree& t) { fs::remove(t.At("sub/a")); },
       [](const PollTree& t) { return std::vector{Ev(Op::kRemove, t, "sub/a")}; }},
      {"rename in one folder", [](const PollTree& t) { t.Write("a", "1"); },
       [](const PollTree& t) { fs::rename(t.At("a"), t.At("b")); },
       [](const PollTree& t) { return std::vector{Ev(Op::kRename, t, "b", "a")}; }},
      {"rename over another file",
       [](const PollTree& t) {
         t.Write("a", "1");
         t.Write("b", "2");
       },
       [](const PollTree& t) { fs::rename(t.At("a"), t.At("b")); },
       [](const PollTree& t) { return std::vector{Ev(Op::kRename, t, "b", "a")}; }},
      {"move to a sub-folder",
       [](const PollTree& t) {
         t.Write("a", "1");
         fs::create_directories(t.At("sub"));
       },
       [](const PollTree& t) { fs::rename(t.At("a"), t.At("sub/a")); },
       [](const PollTree& t) { return std::vector{Ev(Op::kMove, t, "sub/a", "a")}; }},
      {"chmod", [](const PollTree& t) { t.Write("a", "1"); },
       [](const PollTree& t) { fs::permissions(t.At("a"), fs::perms::owner_all); },
       [](const PollTree& t) { return std::vector{Ev(Op::kChmod, t, "a")}; }},
      {"new sub-folder with a file", [](const PollTree&) {},
       [](const PollTree& t) { t.Write("d/e/f", "1"); },
       [](const PollTree& t) {
         return std::vector{Ev(Op::kCreate, t, "d", "", true), Ev(Op::kCreate, t, "d/e", "", true),
                            Ev(Op::kCreate, t, "d/e/f")};
       }},
      {"renamed sub-folder with two files",
       [](const PollTree& t) {
         t.Write("d1/a", "1");
         t.Write("d1/b", "2");
       },
       [](const PollTree& t) { fs::rename(t.At("d1"), t.At("d2")); },
       [](const PollTree& t) {
         return std::vector{Ev(Op::kRename, t, "d2", "d1", true), Ev(Op::kMove, t, "d2/a", "d1/a"),
                            Ev(Op::kMove, t, "d2/b", "d1/b")};
       }},
      {"symbolic link to a folder outside",
       [](const PollTree& t) {
         fs::create_directories(t.Outside(""));
         std::ofstream(t.Outside("x")) << "1";
       },
       [](const PollTree& t) {
         fs::create_directory_symlink(t.Outside(""), t.At("link"));
         std::ofstream(t.Outside("y")) << "2";
       },
       [](const PollTree& t) { return std::vector{Ev(Op::kCreate, t, "link")}; }},
      {"deleted sub-folder",
       [](const PollTree& t) { t.Write("d/a", "1"); },
       [](const PollTree& t) { fs::remove_all(t.At("d")); },
       [](const PollTree& t) {
         return std::vector{Ev(Op::kRemove, t, "d", "", true), Ev(Op::kRemove, t, "d/a")};
       }},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    PollTree tree;
    c.before(tree);
    auto watcher = NewPollingWatcher();
    ASSERT_TRUE(watcher->AddRecursive(tree.W()));
    // What was there when watching began raises nothing.
    EXPECT_TRUE(watcher->Poll().events.empty());
    c.change(tree);
    PollResult result = watcher->Poll();
    EXPECT_TRUE(result.errors.empty());
    EXPECT_EQ(result.events, c.expected(tree));
    // Nothing twice.
    EXPECT_TRUE(watcher->Poll().events.empty());
  }
}

TEST(PollingWatcherTest, AMissingFolderIsAnErrorAndRaisesNoEvent) {
  PollTree tree;
  auto watcher = NewPollingWatcher();
  EXPECT_FALSE(watcher->AddRecursive(tree.At("none")));
  tree.Write("f", "1");
  ASSERT_FALSE(watcher->AddRecursive(tree.At("f")));

  tree.Write("d/a", "1");
  ASSERT_TRUE(watcher->AddRecursive(tree.At("d")));
  fs::rename(tree.At("d"), tree.At("gone"));
  PollResult result = watcher->Poll();
  EXPECT_TRUE(result.events.empty());
  ASSERT_EQ(result.errors.size(), 1u);
  // Once it is back, nothing changed against the last good snapshot.
  fs::rename(tree.At("gone"), tree.At("d"));
  result = watcher->Poll();
  EXPECT_TRUE(result.errors.empty());
  EXPECT_TRUE(result.events.empty());
}

TEST(PollingWatcherTest, ThePollingTaskHandsEventsOverUntilClosed) {
  PollTree tree;
  auto watcher = NewPollingWatcher();
  ASSERT_TRUE(watcher->AddRecursive(tree.W() + "/"));
  ASSERT_TRUE(watcher->Start(5ms));
  EXPECT_FALSE(watcher->Start(5ms));
  tree.Write("a", "1");
  auto [ctx, cancel] = commons::WithTimeout(commons::Context::Background(), 10s);
  auto event = watcher->Events().Recv(ctx);
  ASSERT_TRUE(event);
  ASSERT_TRUE(*event);
  EXPECT_EQ(**event, Ev(WatchOp::kCreate, tree, "a"));
  // Closing ends the task even while it waits to hand an event over.
  tree.Write("b", "1");
  std::this_thread::sleep_for(20ms);
  watcher->Close();
  watcher->Close();
  EXPECT_FALSE(watcher->Start(5ms));
}

}  // namespace
}  // namespace p2p::client::peer::watch_folder
