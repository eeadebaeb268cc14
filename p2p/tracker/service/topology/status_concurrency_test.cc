// Status sets under many tasks: file reports of one peer beside readers of its states and
// descriptor swaps, as the registry, the REST routes and the bundle map's test do at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "p2p/tracker/service/topology/status.h"

namespace p2p::tracker::service::topology {
namespace {

using p2p::common::bundles::Action;
using p2p::common::bundles::NewInternalBundleDescriptor;
using p2p::common::bundles::State;

InternalBundleDescriptorPtr ConcurrentBundle(int n, Action action) {
  std::vector<ReleaseArtifact> files;
  for (int i = 0; i < n; ++i) files.push_back({.RepoPath = "r/" + std::to_string(i)});
  return NewInternalBundleDescriptor("rb", "1", std::move(files), {"g"}, "t", action);
}

TEST(StatusSetConcurrencyTest, ReportsReadsAndSwapsAtOnce) {
  constexpr int kFiles = 64;
  StatusSet set(commons::log::NilLogger(), "peer");
  const auto ctx = commons::Context::Background();
  std::atomic<bool> stop{false};
  std::vector<std::thread> tasks;
  // Two reporters add every file; a reader and a swapper run beside them.
  for (int t = 0; t < 2; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        set.Add(NewStatus(State::Pending, ConcurrentBundle(kFiles, Action::Add)));
        set.UpdateFileAdded(ctx, "r/" + std::to_string((i + t * 7) % kFiles));
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      (void)set.GetStateIfExists("rb:1");
      (void)set.GetOngoingBundleDescriptors();
      for (const auto& dto : set.GetStatusDto()) ASSERT_LE(dto.ReportedFilesCount, kFiles);
    }
  });
  std::thread swapper([&] {
    while (!stop.load()) set.UpdateDescriptor(ConcurrentBundle(kFiles, Action::Add));
  });
  for (auto& t : tasks) t.join();
  stop = true;
  reader.join();
  swapper.join();
  auto dto = set.GetStatusDto();
  ASSERT_EQ(dto.size(), 1u);
  EXPECT_EQ(dto[0].ReportedFilesCount, kFiles);
  EXPECT_EQ(dto[0].State, State::Done);

  // Deleting from two tasks counts down once per file.
  set.UpdateDescriptor(ConcurrentBundle(kFiles, Action::Delete));
  std::vector<std::thread> deleters;
  for (int t = 0; t < 2; ++t) {
    deleters.emplace_back([&] {
      for (int i = 0; i < kFiles; ++i) set.UpdateFileDeleted(ctx, "r/" + std::to_string(i));
    });
  }
  for (auto& t : deleters) t.join();
  EXPECT_EQ(set.GetStateIfExists("rb:1").first, State::Unknown);
  EXPECT_TRUE(set.GetOngoingBundleDescriptors().empty());
}

}  // namespace
}  // namespace p2p::tracker::service::topology
