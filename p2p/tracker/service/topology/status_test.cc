#include "p2p/tracker/service/topology/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2p::tracker::service::topology {
namespace {

using p2p::common::bundles::Action;
using p2p::common::bundles::NewInternalBundleDescriptor;
using p2p::common::bundles::State;

InternalBundleDescriptorPtr StatusBundle(std::vector<std::string> paths,
                                         Action action = Action::Add, std::string name = "rb") {
  std::vector<ReleaseArtifact> files;
  for (auto& p : paths) files.push_back({.RepoPath = std::move(p), .Checksum = "c"});
  return NewInternalBundleDescriptor(std::move(name), "1", std::move(files), {"g1"}, "tok", action);
}

class StatusSetTest : public ::testing::Test {
 protected:
  State StateOf(const std::string& id = "rb:1") { return set.GetStateIfExists(id).first; }
  size_t Ongoing() { return set.GetOngoingBundleDescriptors().size(); }

  commons::Context ctx = commons::Context::Background();
  StatusSet set{commons::log::NilLogger(), "peer:1"};
};

TEST_F(StatusSetTest, FileReportsMoveABundleThroughItsStates) {
  ASSERT_TRUE(set.Add(NewStatus(State::Pending, StatusBundle({"r/a", "r/b", "r/c"}))));
  EXPECT_FALSE(set.Add(NewStatus(State::Done, StatusBundle({"r/a"}))));  // one status per id
  struct Step {
    const char* report;
    bool added;
    State want;
    int count;
  };
  const std::vector<Step> steps = {
      {"r/other", true, State::Pending, 0},  // not a bundle file
      {"r/a", true, State::Inprogress, 1},  {"r/a", true, State::Inprogress, 1},
      {"r/b", true, State::Inprogress, 2},  {"r/c", true, State::Done, 3},
      {"r/c", false, State::Done, 2},       {"r/c", false, State::Done, 2},
      {"r/a", false, State::Done, 1},       {"r/b", false, State::Unknown, 0},
  };
  for (const auto& s : steps) {
    if (s.added) {
      set.UpdateFileAdded(ctx, s.report);
    } else {
      set.UpdateFileDeleted(ctx, s.report);
    }
    auto dto = set.GetStatusDto();
    ASSERT_EQ(dto.size(), 1u);
    EXPECT_EQ(dto[0].State, s.want) << s.report;
    EXPECT_EQ(dto[0].ReportedFilesCount, s.count) << s.report;
  }
}

TEST_F(StatusSetTest, OngoingFollowsActionAndState) {
  set.Add(NewStatus(State::Pending, StatusBundle({"r/a", "r/b", "r/c"})));
  EXPECT_EQ(Ongoing(), 1u);
  for (const char* f : {"r/a", "r/b", "r/c"}) set.UpdateFileAdded(ctx, f);
  EXPECT_EQ(StateOf(), State::Done);
  EXPECT_EQ(Ongoing(), 0u);
  // Re-announced for deletion: ongoing until the last reported file is gone.
  set.UpdateDescriptor(StatusBundle({"r/a", "r/b", "r/c"}, Action::Delete));
  EXPECT_EQ(Ongoing(), 1u);
  set.UpdateFileDeleted(ctx, "r/a");
  set.UpdateFileDeleted(ctx, "r/b");
  EXPECT_EQ(StateOf(), State::Done);
  set.UpdateFileDeleted(ctx, "r/c");
  EXPECT_EQ(StateOf(), State::Unknown);
  EXPECT_EQ(Ongoing(), 0u);
  // A descriptor for an id the set does not hold is ignored.
  set.UpdateDescriptor(StatusBundle({"r/z"}, Action::Add, "other"));
  EXPECT_FALSE(set.GetStateIfExists("other:1").second);
}

TEST_F(StatusSetTest, BundleWithoutFilesStaysOngoing) {
  set.Add(NewStatus(State::Pending, StatusBundle({})));
  set.UpdateFileAdded(ctx, "r/a");
  set.UpdateFileDeleted(ctx, "r/a");
  EXPECT_EQ(StateOf(), State::Pending);
  EXPECT_EQ(Ongoing(), 1u);
}

TEST_F(StatusSetTest, UnknownIdAnswersMinusOneAndFalse) {
  auto [state, found] = set.GetStateIfExists("never:1");
  EXPECT_EQ(static_cast<int>(state), -1);
  EXPECT_FALSE(found);
}

TEST_F(StatusSetTest, ReportedDataKeepsItsStateAndFiles) {
  // A lean tracker's report: Served, one file reported, one listed path outside the bundle.
  set.Add(NewStatusWithData(State::Served, StatusBundle({"r/a", "r/b"}), {"r/a", "r/x"}, 1));
  auto dto = set.GetStatusDto();
  ASSERT_EQ(dto.size(), 1u);
  EXPECT_EQ(dto[0].State, State::Served);
  EXPECT_EQ(dto[0].FilesSet, (FileSet{{"r/a", true}, {"r/b", false}, {"r/x", true}}));
  EXPECT_EQ(dto[0].ReportedFilesCount, 1);
  // The set now has three paths: the second bundle file makes 2 of 3, not Done.
  set.UpdateFileAdded(ctx, "r/b");
  EXPECT_EQ(StateOf(), State::Served);
}

}  // namespace
}  // namespace p2p::tracker::service::topology
