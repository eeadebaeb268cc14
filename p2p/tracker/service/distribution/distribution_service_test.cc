#include "p2p/tracker/service/distribution/distribution_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/bundles/release_bundle_convert.h"
#include "p2p/tracker/config/tracker_config_impl.h"

namespace p2p::tracker::service::distribution {
namespace {

using bundles::Action;
using bundles::State;
namespace auth = p2p::common::authentication;

// Download tokens "tok:<path>"; the path named in failOn fails.
class FakePathTokens final : public auth::PeerAuthService {
 public:
  commons::Status AssertDownloadPathMatchToken(const commons::Context&, std::string_view) override {
    return {};
  }
  commons::Status AssertPeerSystemToken(const commons::Context&, std::string_view) override {
    return {};
  }
  commons::Result<auth::PathToken> GenerateTokenForBlob(const commons::Context&, std::string_view,
                                                        std::string_view,
                                                        std::string_view) override {
    return commons::Unexpected(commons::Errorf("unused"));
  }
  commons::Result<auth::PathToken> GenerateTokenForFilePath(
      const commons::Context&, std::string_view path, std::string_view authorization) override {
    std::lock_guard lock(mu);
    authorizations.emplace_back(authorization);
    if (path == failOn)
      return commons::Unexpected(commons::Errorf("token creation failed: NotFound"));
    return auth::PathToken{"tok:" + std::string(path), std::string(path)};
  }
  std::mutex mu;
  std::string failOn;
  std::vector<std::string> authorizations;
};

PeerSnapshot PeerOf(std::string url, std::string group, std::string parent = "root") {
  PeerSnapshot s;
  s.Url = std::move(url);
  s.Group = std::move(group);
  s.ParentGroup = std::move(parent);
  s.LastSeen =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return s;
}

bundles::InternalBundleDescriptorPtr Bundle(Action action, std::vector<std::string> groups = {"g1"},
                                            std::vector<std::string> paths = {"r/a", "r/b"}) {
  std::vector<bundles::ReleaseArtifact> files;
  for (auto& p : paths) files.push_back({.RepoPath = std::move(p)});
  return bundles::NewInternalBundleDescriptor("rb", "1", std::move(files), std::move(groups),
                                              "signed", action);
}

class DistributionServiceTest : public ::testing::Test {
 protected:
  DistributionServiceTest() {
    config->SelfGroup = "root";
    service = NewService(config, bearer, topology::NewService(config), tokens);
  }

  // A heartbeat of `peer` in `group`, as the registry makes it.
  void Heartbeat(const std::string& peer, const std::string& group,
                 const std::vector<PeerSnapshot>& children = {}) {
    service->UpdateBundles(peer, group, children);
  }
  State StateAt(const std::string& peer) { return service->GetBundleStatePerPeer(peer, "rb:1"); }

  commons::Context ctx = commons::Context::Background();
  std::shared_ptr<auth::LineSink> sink = std::make_shared<auth::LineSink>();
  auth::TestBearer bearer{sink};
  std::shared_ptr<p2p::tracker::config::TrackerConfigImpl> config =
      std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
  std::shared_ptr<FakePathTokens> tokens = std::make_shared<FakePathTokens>();
  ServicePtr service;
};

TEST_F(DistributionServiceTest, DeleteWaitsForDoneAndAddAgainWaitsForUnknown) {
  // No add before: the shared library's text.
  auto early = service->DeleteBundle(ctx, Bundle(Action::Delete));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(),
            "cannot perform Delete bundle rb:1: no previous Add bundle action was performed");

  ASSERT_TRUE(service->AddBundle(ctx, Bundle(Action::Add)));
  Heartbeat("p1", "g1");
  Heartbeat("p2", "g1");
  Heartbeat("other", "g9");  // not meant for it
  EXPECT_EQ(StateAt("p1"), State::Pending);
  EXPECT_EQ(StateAt("other"), State::Unknown);
  EXPECT_TRUE(service->GetOngoingReleaseBundles("other", "g9").empty());
  ASSERT_EQ(service->GetOngoingReleaseBundles("p1", "g1").size(), 1u);

  // A second add of the same id changes nothing.
  ASSERT_TRUE(service->AddBundle(ctx, Bundle(Action::Add, {"g2"})));
  EXPECT_EQ(service->GetOngoingReleaseBundles("p1", "g1")[0]->Groups,
            std::vector<std::string>{"g1"});

  for (const char* f : {"r/a", "r/b"}) ASSERT_TRUE(service->UpdateFileAdded(ctx, "p1", f));
  ASSERT_TRUE(service->UpdateFileAdded(ctx, "p2", "r/a"));
  EXPECT_EQ(StateAt("p1"), State::Done);
  EXPECT_EQ(StateAt("p2"), State::Inprogress);

  auto refused = service->DeleteBundle(ctx, Bundle(Action::Delete));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "previous ongoing 2 bundle opration for RB rb:1 has not finished yet on peer p2");
  ASSERT_TRUE(service->UpdateFileAdded(ctx, "p2", "r/b"));
  ASSERT_TRUE(service->DeleteBundle(ctx, Bundle(Action::Delete)));
  EXPECT_TRUE(service->DeleteBundle(ctx, Bundle(Action::Delete)));  // already under way
  // Both peers hold a Done status for a delete: ongoing again.
  ASSERT_EQ(service->GetOngoingReleaseBundles("p2", "g1").size(), 1u);
  EXPECT_EQ(service->GetOngoingReleaseBundles("p2", "g1")[0]->Action, Action::Delete);

  // A peer first seen after the delete gets a Pending status and holds the next add back.
  Heartbeat("late", "g1");
  EXPECT_EQ(StateAt("late"), State::Pending);
  for (const char* p : {"p1", "p2"}) {
    for (const char* f : {"r/a", "r/b"}) ASSERT_TRUE(service->UpdateFileDeleted(ctx, p, f));
  }
  auto waiting = service->AddBundle(ctx, Bundle(Action::Add));
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message(),
            "previous ongoing 1 bundle opration for RB rb:1 has not finished yet on peer late");
}

TEST_F(DistributionServiceTest, AddAfterDeleteSucceedsOnceAllAreUnknown) {
  ASSERT_TRUE(service->AddBundle(ctx, Bundle(Action::Add)));
  Heartbeat("p1", "g1");
  for (const char* f : {"r/a", "r/b"}) ASSERT_TRUE(service->UpdateFileAdded(ctx, "p1", f));
  ASSERT_TRUE(service->DeleteBundle(ctx, Bundle(Action::Delete)));
  ASSERT_TRUE(service->UpdateFileDeleted(ctx, "p1", "r/a"));
  EXPECT_FALSE(service->AddBundle(ctx, Bundle(Action::Add)));
  ASSERT_TRUE(service->UpdateFileDeleted(ctx, "p1", "r/b"));
  EXPECT_EQ(StateAt("p1"), State::Unknown);
  ASSERT_TRUE(service->AddBundle(ctx, Bundle(Action::Add, {"g1", "g3"})));
  // The status points at the new add descriptor, and the bundle is under way again.
  auto ongoing = service->GetOngoingReleaseBundles("p1", "g1");
  ASSERT_EQ(ongoing.size(), 1u);
  EXPECT_EQ(ongoing[0]->Action, Action::Add);
  EXPECT_EQ(ongoing[0]->Groups.size(), 2u);
}

TEST_F(DistributionServiceTest, FileReportsWithoutAStatusSetFail) {
  auto missing = service->UpdateFileAdded(ctx, "nobody", "r/a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to find distribution recorder for nobody");
  EXPECT_FALSE(service->UpdateFileDeleted(ctx, "nobody", "r/a"));
  // No bundle announced: a heartbeat creates no set either.
  Heartbeat("p1", "g1");
  EXPECT_FALSE(service->UpdateFileAdded(ctx, "p1", "r/a"));
  EXPECT_EQ(service->GetStatus().size(), 0u);
}

TEST_F(DistributionServiceTest, BundleReachesAParentPeerThroughItsChild) {
  ASSERT_TRUE(service->AddBundle(ctx, Bundle(Action::Add)));
  Heartbeat("parent", "g2", {PeerOf("child", "g1", "g2")});
  EXPECT_EQ(StateAt("parent"), State::Pending);
  Heartbeat("lonely", "g2", {PeerOf("child2", "g7", "g2")});
  EXPECT_EQ(StateAt("lonely"), State::Unknown);
}

TEST_F(DistributionServiceTest, StatisticsPerGroup) {
  ASSERT_TRUE(service->AddBundle(ctx, Bundle(Action::Add)));
  Heartbeat("p", "g1");
  Heartbeat("i", "g1");
  Heartbeat("d", "g1");
  ASSERT_TRUE(service->UpdateFileAdded(ctx, "i", "r/a"));
  for (const char* f : {"r/a", "r/b"}) ASSERT_TRUE(service->UpdateFileAdded(ctx, "d", f));
  const std::vector<PeerSnapshot> all = {PeerOf("p", "g1"), PeerOf("i", "g1"), PeerOf("d", "g1"),
                                         PeerOf("x", "g2")};
  auto stats = service->GetBundlesStatisticsPerGroup(ctx, "g1", all);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0], (bundles::DistributionStatus{.BundleName = "rb",
                                                   .BundleVersion = "1",
                                                   .DistributionsTargets = 3,
                                                   .DistributionsFinished = 1,
                                                   .DistributionsInprogress = 1}));
  // g2 is relevant through the known peers of g1, but has no peer with a status.
  auto g2 = service->GetBundlesStatisticsPerGroup(ctx, "g2", all);
  ASSERT_EQ(g2.size(), 1u);
  EXPECT_EQ(g2[0].DistributionsTargets, 0);
  EXPECT_TRUE(service->GetBundlesStatisticsPerGroup(ctx, "g9", {PeerOf("x", "g9")}).empty());

  // The trees agree.
  auto tree = service->GetTopologyReleaseBundleStatusById(ctx, all, "rb", "1");
  ASSERT_EQ(tree->Children.size(), 2u);
  EXPECT_EQ(tree->Children[0]->DistributionStatus, stats[0]);
  auto groups = service->GetTopology(ctx, all);
  EXPECT_EQ(groups->Total, 1);
  EXPECT_EQ(groups->Children[0]->Total, 3);
}

TEST_F(DistributionServiceTest, ChildrenDataIsRecordedOnce) {
  google::protobuf::RepeatedPtrField<
      p2p::tracker::service::peer::tracker_pb::PeerDistributionStatus>
      report;
  auto* peer = report.Add();
  peer->set_peer_url("child");
  auto* status = peer->add_statuses();
  status->set_state(bundles::StateToWire(State::Served));
  status->add_file_list("r/a");
  status->set_reported_files_count(1);
  *status->mutable_bundle_descriptor() = bundles::ConvertBundle(*Bundle(Action::Add));
  peer->add_statuses();  // without a bundle: skipped
  service->UpdateChildrenData(ctx, report);
  EXPECT_EQ(StateAt("child"), State::Served);
  status->set_state(bundles::StateToWire(State::Pending));
  service->UpdateChildrenData(ctx, report);
  EXPECT_EQ(StateAt("child"), State::Served);
  auto all = service->GetStatus();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].Statuses.size(), 1u);
  EXPECT_EQ(all[0].Statuses[0].ReportedFilesCount, 1);
}

TEST_F(DistributionServiceTest, ToInternalBundleDescriptorAsksOneTokenPerFile) {
  bundles::ReleaseBundleModel model{
      .Name = "rb", .Version = "1", .Artifacts = {{.RepoPath = "r/a"}, {.RepoPath = "r/b"}}};
  bundles::ReleaseBundleMessage message{.Token = "signed", .Groups = {"g1"}};
  auto d = service->ToInternalBundleDescriptor(ctx, "Bearer admin", model, message);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->Id, "rb:1");
  EXPECT_EQ((*d)->Action, Action::Add);
  EXPECT_EQ((*d)->Token, "signed");
  ASSERT_EQ((*d)->BundleFiles.size(), 2u);
  EXPECT_EQ((*d)->BundleFiles[1].DownloadToken, "tok:r/b");
  EXPECT_EQ(tokens->authorizations, (std::vector<std::string>{"Bearer admin", "Bearer admin"}));

  tokens->failOn = "r/b";
  bundles::ReleaseBundleModel fresh{
      .Name = "rb", .Version = "1", .Artifacts = {{.RepoPath = "r/a"}, {.RepoPath = "r/b"}}};
  auto failed = service->ToInternalBundleDescriptor(ctx, "Bearer admin", fresh, message);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "token creation failed: NotFound");
  EXPECT_EQ(fresh.Artifacts[0].DownloadToken, "tok:r/a");  // kept before the failure
}

TEST_F(DistributionServiceTest, UpdateBundleByAction) {
  ASSERT_TRUE(service->UpdateBundle(ctx, Bundle(Action::Add)));
  ASSERT_TRUE(service->UpdateBundle(ctx, Bundle(Action::Delete)));
  auto odd = bundles::NewInternalBundleDescriptor("rb", "1", {}, {}, "", static_cast<Action>(7));
  auto refused = service->UpdateBundle(ctx, odd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bundle rb:1 has unexpected action: 7");
}

}  // namespace
}  // namespace p2p::tracker::service::distribution
