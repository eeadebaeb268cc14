#include "p2p/tracker/service/peer/peer_service.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/model/snapshot.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/peer/peer_service_impl.h"
#include "p2p/tracker/service/peer/peer_testutil.h"

namespace p2p::tracker::service::peer {
namespace {

using namespace std::chrono_literals;
using p2p::common::model::peer_tracking::FromUnix;
using p2p::common::model::peer_tracking::NewFileSnapshot;
using p2p::common::model::peer_tracking::ToUnix;
namespace pb = com::tarvos::p2p::v1::tracker;

pb::File ProtoFile(std::string name, std::string bits, int64_t size, std::string checksum) {
  pb::File f;
  f.set_filename(std::move(name));
  f.set_bitfield(std::move(bits));
  f.set_size(size);
  f.set_checksum(std::move(checksum));
  return f;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class PeerServiceTest : public ::testing::Test {
 protected:
  using Files = google::protobuf::RepeatedPtrField<pb::File>;

  commons::Result<pb::RegisterPeerResponse> Register(const std::string& url,
                                                     const std::string& group = "",
                                                     const std::string& parent = "",
                                                     const Files& files = {}) {
    return service->RegisterPeer(ctx, TimePoint{}, url, files, "1.0", group, parent);
  }
  // As the peer reads it.
  commons::Result<pb::PeerAvailableResponse> Heartbeat(const std::string& url,
                                                       int64_t revision = 100,
                                                       TimePoint at = TimePoint{},
                                                       const std::string& parentUrl = "") {
    auto sent = service->PeerAvailable(ctx, at, url, revision, parentUrl, {}, {});
    if (!sent) return sent;
    return testing::OnTheWire(*sent);
  }
  // The entry a reply lists for the peer, built field by field from its record's snapshot.
  std::string ExpectedEntry(const std::string& url) {
    auto s = SnapshotOf(url);
    if (!s) return "";
    pb::PeerAvailability a;
    a.set_peer_url(s->Url);
    a.set_last_seen(ToUnix(s->LastSeen));
    a.set_group(s->Group);
    a.set_parent_group(s->ParentGroup);
    a.set_parent_url(s->ParentUrl);
    for (auto& f : s->FileSnapshots) {
      pb::File* file = a.add_files();
      file->set_filename(std::string(f->GetFilename()));
      file->set_size(f->GetSize());
      file->set_bitfield(std::string(f->GetBitfield().begin(), f->GetBitfield().end()));
      file->set_finished(f->IsFinished());
      file->set_package_type(std::string(f->GetPackageType()));
    }
    return a.SerializeAsString();
  }
  std::string ListedEntry(const pb::PeerAvailableResponse& r, const std::string& url) {
    for (auto& p : r.peers_availability()) {
      if (p.peer_url() == url) return p.SerializeAsString();
    }
    return "";
  }
  // The peer's snapshot among all, or none.
  std::optional<PeerSnapshot> SnapshotOf(const std::string& url) {
    for (auto& s : service->GetPeerSnapshots(ctx, false)) {
      if (s.Url == url) return s;
    }
    return std::nullopt;
  }
  std::vector<uint8_t> BitsOf(const std::string& url, const std::string& path) {
    auto s = SnapshotOf(url);
    if (!s) return {};
    for (auto& f : s->FileSnapshots) {
      if (f->GetFilename() == path) return {f->GetBitfield().begin(), f->GetBitfield().end()};
    }
    return {};
  }
  std::vector<std::string> Urls(const pb::PeerAvailableResponse& r) {
    std::vector<std::string> urls;
    for (auto& p : r.peers_availability()) urls.push_back(p.peer_url());
    return Sorted(urls);
  }
  bool Logged(const std::string& line) {
    auto lines = sink->Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  commons::Context ctx = commons::Context::Background();
  std::shared_ptr<p2p::common::authentication::LineSink> sink =
      std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer{sink};
  std::shared_ptr<p2p::tracker::config::TrackerConfigImpl> config =
      std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
  std::shared_ptr<testing::FakePeerAuth> auth = std::make_shared<testing::FakePeerAuth>();
  std::shared_ptr<testing::FakePeerConfig> peerConfig =
      std::make_shared<testing::FakePeerConfig>(100, "p2p: config bytes");
  std::shared_ptr<testing::RecordingDistribution> distribution =
      std::make_shared<testing::RecordingDistribution>();
  testing::ManualClock clock;
  PeerServicePtr service =
      NewPeerService(config, bearer, nullptr, auth, NewNoNetworkInspectService(), peerConfig,
                     distribution, clock.AsClock());
};

TEST_F(PeerServiceTest, RegistrationWithEmptyGroupsLandsInTheDefaultGroup) {
  Files files;
  *files.Add() = ProtoFile("dir/a.bin", std::string("\x03", 1), 10, "\xab\x01");
  *files.Add() = ProtoFile("dir/b.bin", std::string("\x01", 1), 5, "");  // no checksum: left out
  auto reply = Register("p1", "", "", files);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->peer_config().revision(), 100);
  EXPECT_EQ(reply->peer_config().bytes(), "p2p: config bytes");
  EXPECT_EQ(reply->topology().trackers_size(), 0);
  ASSERT_EQ(reply->topology().self_group().urls_size(), 1);
  EXPECT_EQ(reply->topology().self_group().urls(0), "p1");

  auto s = SnapshotOf("p1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Group, "default-group");
  EXPECT_EQ(s->ParentGroup, "default-group");
  EXPECT_EQ(s->LastSeen, clock.Now());
  ASSERT_EQ(s->FileSnapshots.size(), 1u);
  EXPECT_EQ(s->FileSnapshots[0]->GetFilename(), "dir/a.bin");
  EXPECT_TRUE(s->FileSnapshots[0]->IsFinished());
  EXPECT_EQ(s->FileSnapshots[0]->GetSize(), 10);
}

TEST_F(PeerServiceTest, RegistrationAlwaysSendsTheConfigurationAndFailsWithoutOne) {
  ASSERT_TRUE(Register("p1"));
  peerConfig->Fail();
  auto reply = Register("p2");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "no peer config was found");
  EXPECT_TRUE(Logged(
      "Peer registration: failed to get managed dynamic peer config: no peer config was found"));
  // The record was written before the configuration was read.
  EXPECT_EQ(service->GetPeersCount(false), 2);
}

TEST_F(PeerServiceTest, GroupWalkFollowsParentGroupsUpToTheDefaultGroup) {
  ASSERT_TRUE(Register("a1", "A", ""));
  ASSERT_TRUE(Register("a2", "A", ""));
  auto reply = Register("b1", "B", "A");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->topology().trackers_size(), 1);
  EXPECT_EQ(reply->topology().trackers(0).group_name(), "A");
  std::vector<std::string> urls(reply->topology().trackers(0).urls().begin(),
                                reply->topology().trackers(0).urls().end());
  EXPECT_EQ(Sorted(urls), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(reply->topology().self_group().urls_size(), 1);

  // A parent group without registered peers gives no path.
  reply = Register("c1", "C", "nobody");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->topology().trackers_size(), 0);
}

// A registration names the members of its own group as they stand now: peers that moved in or
// out (registered again, or reported by a child tracker), went unavailable, or were dropped with
// the registry.
TEST_F(PeerServiceTest, RegistrationNamesTheGroupsCurrentMembers) {
  auto members = [&](const std::string& url, const std::string& group) {
    auto reply = Register(url, group, "");
    if (!reply) return std::vector<std::string>{"failed"};
    std::vector<std::string> urls(reply->topology().self_group().urls().begin(),
                                  reply->topology().self_group().urls().end());
    return Sorted(urls);
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(members("a1", "A"), (V{"a1"}));
  EXPECT_EQ(members("a2", "A"), (V{"a1", "a2"}));
  EXPECT_EQ(members("b1", "B"), (V{"b1"}));
  EXPECT_EQ(members("a1", "B"), (V{"a1", "b1"}));  // moved: gone from A
  EXPECT_EQ(members("a3", "A"), (V{"a2", "a3"}));
  clock.Advance(1s);
  service->UpdatePeersAvailable(ctx, {PeerSnapshot{"a2", "", "B", "", clock.Now(), 0, 0, {}}});
  EXPECT_EQ(members("b2", "B"), (V{"a1", "a2", "b1", "b2"}));
  ASSERT_TRUE(service->PeerUnavailable(ctx, TimePoint{}, "b1"));
  EXPECT_EQ(members("b3", "B"), (V{"a1", "a2", "b2", "b3"}));
  service->Refresh(ctx);
  EXPECT_EQ(members("b4", "B"), (V{"b4"}));
  clock.Advance(1s);
  service->UpdatePeersAvailable(ctx, {PeerSnapshot{"c1", "", "B", "", clock.Now(), 0, 0, {}}});
  EXPECT_EQ(members("b5", "B"), (V{"b4", "b5", "c1"}));
}

TEST_F(PeerServiceTest, GroupCyclesEndTheWalk) {
  // A -> B -> A, and C naming itself.
  ASSERT_TRUE(Register("a1", "A", "B"));
  auto reply = Register("b1", "B", "A");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->topology().trackers_size(), 2);
  EXPECT_EQ(reply->topology().trackers(0).group_name(), "A");
  EXPECT_EQ(reply->topology().trackers(1).group_name(), "B");

  reply = Register("c1", "C", "C");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->topology().trackers_size(), 1);
  EXPECT_EQ(reply->topology().trackers(0).group_name(), "C");
  // The registry keeps answering.
  EXPECT_TRUE(Heartbeat("a1"));
  EXPECT_EQ(service->GetPeersCount(true), 3);
}

TEST_F(PeerServiceTest, ReRegistrationReplacesFilesAndKeepsTheParentUrl) {
  Files files;
  *files.Add() = ProtoFile("a", "\x01", 1, "\x01");
  ASSERT_TRUE(Register("p1", "", "", files));
  ASSERT_TRUE(service->PeerAvailable(ctx, TimePoint{}, "p1", 100, "parent:1", {}, {}));
  Files other;
  *other.Add() = ProtoFile("b", "\x01", 1, "\x02");
  ASSERT_TRUE(Register("p1", "G", "", other));
  auto s = SnapshotOf("p1");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->FileSnapshots.size(), 1u);
  EXPECT_EQ(s->FileSnapshots[0]->GetFilename(), "b");
  EXPECT_EQ(s->ParentUrl, "parent:1");
  EXPECT_EQ(s->Group, "G");
}

TEST_F(PeerServiceTest, HeartbeatSendsTheConfigurationOnlyWhenRevisionsDiffer) {
  ASSERT_TRUE(Register("p1"));
  struct Case {
    int64_t peerRevision;
    bool sent;
  };
  for (const Case& c : {Case{99, true}, Case{100, false}, Case{101, true}}) {
    auto reply = Heartbeat("p1", c.peerRevision);
    ASSERT_TRUE(reply) << c.peerRevision;
    EXPECT_EQ(reply->has_peer_config(), c.sent) << c.peerRevision;
    if (c.sent) {
      EXPECT_EQ(reply->peer_config().revision(), 100);
      EXPECT_EQ(reply->peer_config().bytes(), "p2p: config bytes");
    }
  }
  EXPECT_TRUE(Logged("Peer p1 has revision 101 > 100! Sending current config.."));
  EXPECT_FALSE(Logged("Peer p1 has revision 99 > 100! Sending current config.."));
}

TEST_F(PeerServiceTest, HeartbeatListsEveryAvailablePeerWithItsFiles) {
  Files files;
  *files.Add() = ProtoFile("f", std::string("\x05", 1), 3 * 2097152, "\x01");
  ASSERT_TRUE(Register("p1", "", "", files));
  ASSERT_TRUE(Register("p2"));
  ASSERT_TRUE(Register("gone"));
  ASSERT_TRUE(service->PeerUnavailable(ctx, TimePoint{}, "gone"));

  auto reply = Heartbeat("p1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(Urls(*reply), (std::vector<std::string>{"p1", "p2"}));
  for (auto& p : reply->peers_availability()) {
    if (p.peer_url() != "p1") continue;
    EXPECT_EQ(p.last_seen(), ToUnix(clock.Now()));
    EXPECT_EQ(p.group(), "default-group");
    ASSERT_EQ(p.files_size(), 1);
    EXPECT_EQ(p.files(0).bitfield(), std::string("\x05", 1));
    EXPECT_TRUE(p.files(0).finished());
  }
  EXPECT_FALSE(reply->has_test_descriptor());
  EXPECT_EQ(reply->trackers_size(), 0);
}

TEST_F(PeerServiceTest, HeartbeatRefusals) {
  ASSERT_TRUE(Register("p1"));
  auto unknown = Heartbeat("stranger");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "peer isn't recognized");
  EXPECT_FALSE(service->PeerUnavailable(ctx, TimePoint{}, "stranger"));

  auth->Refuse("p1");
  auto refused = Heartbeat("p1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "token subject isn't p1");
  EXPECT_FALSE(Register("p1"));
}

TEST_F(PeerServiceTest, HeartbeatWithoutConfigurationFailsAndChangesNothing) {
  ASSERT_TRUE(Register("p1"));
  clock.Advance(10s);
  peerConfig->Fail();
  auto reply = Heartbeat("p1");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(Logged("Failed to get peer config: no peer config was found"));
  EXPECT_EQ(SnapshotOf("p1")->LastSeen, clock.Now() - 10s);
}

TEST_F(PeerServiceTest, LeewayBoundaryAndTimestamps) {
  ASSERT_TRUE(Register("p1"));
  clock.Advance(30s);
  EXPECT_EQ(service->GetPeersCount(true), 1);  // exactly one leeway ago
  clock.Advance(1ns);
  EXPECT_EQ(service->GetPeersCount(true), 0);
  EXPECT_EQ(service->GetPeersCount(false), 1);

  // A future timestamp is stored unchanged by the heartbeat.
  const TimePoint future = clock.Now() + 1h;
  ASSERT_TRUE(Heartbeat("p1", 100, future));
  EXPECT_EQ(SnapshotOf("p1")->LastSeen, future);
  // The unavailability report takes the current time instead of a future one.
  ASSERT_TRUE(service->PeerUnavailable(ctx, future, "p1"));
  EXPECT_EQ(SnapshotOf("p1")->LastSeen, clock.Now() - 30s - 1ns);
  EXPECT_EQ(service->GetPeersCount(true), 0);
}

TEST_F(PeerServiceTest, UnavailablePeerDropsOutUntilItsNextHeartbeat) {
  ASSERT_TRUE(Register("p1", "A"));
  ASSERT_TRUE(Register("p2", "A"));
  ASSERT_TRUE(service->PeerUnavailable(ctx, TimePoint{}, "p1"));
  EXPECT_EQ(service->GetPeerSnapshots(ctx, true).size(), 1u);
  EXPECT_EQ(service->GetPeersCount(true), 1);
  // Group members leave it out too.
  auto reply = Register("p3", "A");
  ASSERT_TRUE(reply);
  std::vector<std::string> members(reply->topology().self_group().urls().begin(),
                                   reply->topology().self_group().urls().end());
  EXPECT_EQ(Sorted(members), (std::vector<std::string>{"p2", "p3"}));

  ASSERT_TRUE(Heartbeat("p1"));
  EXPECT_EQ(service->GetPeersCount(true), 3);
}

TEST_F(PeerServiceTest, ChildSnapshotsAreMergedAndQueuedForTheParent) {
  ASSERT_TRUE(Register("lean"));
  google::protobuf::RepeatedPtrField<pb::PeerAvailability> children;
  pb::PeerAvailability* child = children.Add();
  child->set_peer_url("child");
  child->set_last_seen(ToUnix(clock.Now()));
  child->set_group("G");
  *child->add_files() = ProtoFile("x", "\x01", 1, "");
  ASSERT_TRUE(service->PeerAvailable(ctx, TimePoint{}, "lean", 100, "", children, {}));

  // An unknown child is created without files.
  auto s = SnapshotOf("child");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Group, "G");
  EXPECT_TRUE(s->FileSnapshots.empty());

  auto queued = service->NextSelfAvailableReport(ctx);
  std::vector<std::string> urls;
  for (auto& q : queued) urls.push_back(q.Url);
  EXPECT_EQ(Sorted(urls), (std::vector<std::string>{"child", "lean"}));
  for (auto& q : queued) {
    EXPECT_EQ(q.CacheMaxFiles, 0);
    if (q.Url == "child") {
      EXPECT_EQ(q.FileSnapshots.size(), 1u);
    }
  }
  EXPECT_TRUE(service->NextSelfAvailableReport(ctx).empty());
}

TEST_F(PeerServiceTest, SnapshotMergeTakesOnlyNewerSnapshots) {
  Files files;
  *files.Add() = ProtoFile("kept", "\x01", 1, "\x01");
  *files.Add() = ProtoFile("dropped", "\x01", 1, "\x01");
  ASSERT_TRUE(Register("p1", "", "", files));
  const TimePoint seen = clock.Now();

  auto snapshot = [&](TimePoint at, std::string group) {
    PeerSnapshot s;
    s.Url = "p1";
    s.LastSeen = at;
    s.Group = std::move(group);
    s.FileSnapshots.push_back(NewFileSnapshot("kept", 1, true, {1}, "Generic"));
    s.FileSnapshots.push_back(NewFileSnapshot("new", 1, false, {1}, ""));
    return s;
  };
  service->UpdatePeersAvailable(ctx, {snapshot(seen, "older")});
  EXPECT_EQ(SnapshotOf("p1")->Group, "default-group");
  EXPECT_EQ(SnapshotOf("p1")->FileSnapshots.size(), 2u);
  EXPECT_TRUE(distribution->Calls().empty());

  service->UpdatePeersAvailable(ctx, {snapshot(seen + 1ns, "newer")});
  auto s = SnapshotOf("p1");
  EXPECT_EQ(s->Group, "newer");
  EXPECT_EQ(s->LastSeen, seen + 1ns);
  std::vector<std::string> names;
  for (auto& f : s->FileSnapshots) names.push_back(f->GetFilename());
  EXPECT_EQ(Sorted(names), (std::vector<std::string>{"kept", "new"}));
  EXPECT_EQ(Sorted(distribution->Calls()),
            (std::vector<std::string>{"added p1 kept", "deleted p1 dropped"}));
  // Merged from above: nothing queued.
  EXPECT_TRUE(service->NextSelfAvailableReport(ctx).empty());
}

TEST_F(PeerServiceTest, OngoingBundlesAreReconciledWithThePeersFiles) {
  Files files;
  *files.Add() = ProtoFile("repo/held.bin", "\x01", 1, "\x01");
  ASSERT_TRUE(Register("p1", "", "", files));
  ASSERT_TRUE(service->ReportPiece(ctx, TimePoint{}, "p1", "repo/partial.bin", "", 0, ""));
  distribution->bundles = {p2p::common::bundles::NewInternalBundleDescriptor(
      "rb", "1",
      {{"repo/held.bin", "", "t1"}, {"repo/partial.bin", "", "t2"}, {"repo/missing.bin", "", "t3"}},
      {"default-group"}, "token", p2p::common::bundles::Action::Add)};
  auto reply = Heartbeat("p1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(Sorted(distribution->Calls()),
            (std::vector<std::string>{"added p1 repo/held.bin", "deleted p1 repo/missing.bin"}));
  ASSERT_EQ(reply->opaque_release_bundles_size(), 1);
  EXPECT_EQ(reply->opaque_release_bundles(0).id(), "rb:1");
}

TEST_F(PeerServiceTest, TrackerNodesKeepTheirFirstAddress) {
  ASSERT_TRUE(service->TrackerPeerAvailable(ctx, "10.0.0.1:8852", "node-b"));
  clock.Advance(5s);
  ASSERT_TRUE(service->TrackerPeerAvailable(ctx, "10.0.0.9:8852", "node-b"));
  EXPECT_TRUE(Logged("Create new metadata for tracker peer: 10.0.0.1:8852, node-b"));
  EXPECT_TRUE(Logged("Tracker peer reported successfully: 10.0.0.9:8852, node-b"));
  EXPECT_FALSE(Logged("Create new metadata for tracker peer: 10.0.0.9:8852, node-b"));
  auth->Refuse("10.0.0.2:8852");
  EXPECT_FALSE(service->TrackerPeerAvailable(ctx, "10.0.0.2:8852", "node-c"));
}

TEST_F(PeerServiceTest, SnapshotsCarryTheCacheLimitsOrZeros) {
  ASSERT_TRUE(Register("p1"));
  peerConfig->Publish(100, "x", 7, 3);
  auto s = service->GetPeerSnapshots(ctx, false);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].CacheMaxFiles, 7);
  EXPECT_EQ(s[0].CacheMaxBytes, 3 * 1048576);

  peerConfig->Fail();
  s = service->GetPeerSnapshots(ctx, false);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].CacheMaxFiles, 0);
  EXPECT_EQ(s[0].CacheMaxBytes, 0);
  EXPECT_TRUE(
      Logged("Could not find peer configuration for cache limits: no peer config was found"));
}

TEST_F(PeerServiceTest, RefreshForgetsPeersButAnOperationInFlightFinishes) {
  ASSERT_TRUE(Register("p1"));
  service->Refresh(ctx);
  EXPECT_EQ(service->GetPeersCount(false), 0);
  auto reply = Heartbeat("p1");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "peer isn't recognized");
  EXPECT_TRUE(Logged("Refreshing peers due to leader change, clearing current peers state"));
  ASSERT_TRUE(Register("p1"));
  EXPECT_TRUE(Heartbeat("p1"));
}

// --- file and piece reports ---

TEST_F(PeerServiceTest, PieceAndFileReportsBuildOneBitfieldPerPath) {
  Files registered;
  *registered.Add() = ProtoFile("done.bin", std::string("\x0f", 1), 4 * 2097152, "\x01");
  ASSERT_TRUE(Register("p1", "", "", registered));

  struct Step {
    std::string what;  // "piece" or "file"
    std::string path;
    int64_t piece;
    std::string checksum;
    std::string wantPath;
    std::vector<uint8_t> want;
  };
  const std::vector<Step> steps = {
      {"piece", "a.bin", 0, "\x01", "a.bin", {0x01}},
      {"piece", "a.bin", 9, "\x01", "a.bin", {0x01, 0x02}},
      {"piece", "a.bin", 9, "\x01", "a.bin", {0x01, 0x02}},  // twice the same
      {"piece", "b.bin", 7, "\x01", "b.bin", {0x80}},
      {"piece", "b.bin", 8, "\x01", "b.bin", {0x80, 0x01}},
      {"piece", "dir//file x.bin", 1, "\x02", "dir/file-x.bin", {0x02}},
      {"piece", "dir/file-x.bin", 0, "\x02", "dir/file-x.bin", {0x03}},
      {"piece", "done.bin", 1, "\x01", "done.bin", {0x0f}},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(service->ReportPiece(ctx, TimePoint{}, "p1", s.path, s.checksum, s.piece, "Docker"))
        << s.path << " " << s.piece;
    EXPECT_EQ(BitsOf("p1", s.wantPath), s.want) << s.path << " " << s.piece;
  }
  auto snap = SnapshotOf("p1");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->FileSnapshots.size(), 4u);
  for (auto& f : snap->FileSnapshots) {
    // A finished entry stays finished; piece reports never finish one.
    EXPECT_EQ(f->IsFinished(), f->GetFilename() == "done.bin") << f->GetFilename();
  }

  // A file report replaces the entry and keeps its package type.
  ASSERT_TRUE(service->ReportFile(ctx, TimePoint{}, "p1", "a.bin", "\x01", "\xff\x03", 20971520));
  auto afterFile = SnapshotOf("p1");
  ASSERT_TRUE(afterFile);
  for (auto& f : afterFile->FileSnapshots) {
    if (f->GetFilename() != "a.bin") continue;
    EXPECT_TRUE(f->IsFinished());
    EXPECT_EQ(f->GetSize(), 20971520);
    EXPECT_EQ(f->GetPackageType(), "Docker");
  }
  EXPECT_EQ(BitsOf("p1", "a.bin"), (std::vector<uint8_t>{0xff, 0x03}));
  EXPECT_EQ(distribution->Calls(), (std::vector<std::string>{"added p1 a.bin"}));

  ASSERT_TRUE(service->DeleteFile(ctx, TimePoint{}, "p1", "never.bin"));
  ASSERT_TRUE(service->DeleteFile(ctx, TimePoint{}, "p1", "b.bin"));
  EXPECT_EQ(SnapshotOf("p1")->FileSnapshots.size(), 3u);
  EXPECT_EQ(distribution->Calls().back(), "deleted p1 b.bin");
}

// The record has no reader of its own yet (peer selection reads it): looked at from inside.
class ChecksumProbe final : public PeerServiceImpl {
 public:
  using PeerServiceImpl::PeerServiceImpl;
  std::optional<std::string> ChecksumOf(const std::string& path) const {
    return filenameToChecksum_.Load(path);
  }
};

TEST_F(PeerServiceTest, ChecksumRecordFollowsTheReports) {
  ChecksumProbe probe(config, bearer.GetLogger("peer-service"), nullptr, auth,
                      NewNoNetworkInspectService(), peerConfig, distribution, clock.AsClock());
  Files files;
  *files.Add() = ProtoFile("c.bin", "\x01", 1, "\x0e");
  ASSERT_TRUE(probe.RegisterPeer(ctx, TimePoint{}, "p1", files, "1", "", ""));
  ASSERT_TRUE(probe.ReportPiece(ctx, TimePoint{}, "p1", "a.bin", "\xab", 0, ""));
  EXPECT_EQ(probe.ChecksumOf("a.bin"), std::optional<std::string>("ab"));
  // An empty checksum replaces the recorded one.
  ASSERT_TRUE(probe.ReportPiece(ctx, TimePoint{}, "p1", "a.bin", "", 1, ""));
  EXPECT_EQ(probe.ChecksumOf("a.bin"), std::optional<std::string>(""));
  // A deletion keeps it.
  ASSERT_TRUE(probe.ReportFile(ctx, TimePoint{}, "p1", "b.bin", "\xcd\x01", "\x01", 1));
  ASSERT_TRUE(probe.DeleteFile(ctx, TimePoint{}, "p1", "b.bin"));
  EXPECT_EQ(probe.ChecksumOf("b.bin"), std::optional<std::string>("cd01"));
  EXPECT_EQ(probe.ChecksumOf("c.bin"), std::optional<std::string>("0e"));
}

TEST_F(PeerServiceTest, PieceNumbersThatCannotBeHeldAreRefused) {
  Files registered;
  *registered.Add() = ProtoFile("sized.bin", std::string("\x01", 1), 3 * 2097152, "\x01");
  ASSERT_TRUE(Register("p1", "", "", registered));
  ASSERT_TRUE(service->ReportPiece(ctx, TimePoint{}, "p1", "open.bin", "", 2, ""));
  clock.Advance(10s);
  struct Case {
    std::string path;
    int64_t piece;
  };
  for (const Case& c :
       {Case{"open.bin", -1}, Case{"open.bin", 2147483647},
        Case{"open.bin", kUnknownSizePieceLimit}, Case{"sized.bin", 3}, Case{"fresh.bin", -1}}) {
    auto reply = service->ReportPiece(ctx, TimePoint{}, "p1", c.path, "\x09", c.piece, "Docker");
    ASSERT_FALSE(reply) << c.path << " " << c.piece;
    EXPECT_EQ(reply.error().code(), commons::Code::kUnknown);
  }
  auto s = SnapshotOf("p1");
  EXPECT_EQ(s->LastSeen, clock.Now() - 10s);
  EXPECT_EQ(s->FileSnapshots.size(), 2u);
  EXPECT_EQ(BitsOf("p1", "open.bin"), (std::vector<uint8_t>{0x04}));
  EXPECT_EQ(BitsOf("p1", "sized.bin"), (std::vector<uint8_t>{0x01}));
  // The last piece of a known size and the last below the bound are taken.
  EXPECT_TRUE(service->ReportPiece(ctx, TimePoint{}, "p1", "sized.bin", "", 2, ""));
  EXPECT_TRUE(service->ReportPiece(ctx, TimePoint{}, "p1", "open.bin", "", 15, ""));
  EXPECT_EQ(BitsOf("p1", "open.bin"), (std::vector<uint8_t>{0x04, 0x80}));
}

TEST_F(PeerServiceTest, ReportsOfUnregisteredPeersChangeNothing) {
  EXPECT_TRUE(service->ReportPiece(ctx, TimePoint{}, "ghost", "a", "\x01", 0, ""));
  EXPECT_TRUE(service->ReportFile(ctx, TimePoint{}, "ghost", "a", "\x01", "\x01", 1));
  EXPECT_TRUE(service->DeleteFile(ctx, TimePoint{}, "ghost", "a"));
  EXPECT_EQ(service->GetPeersCount(false), 0);
  EXPECT_TRUE(distribution->Calls().empty());

  auth->Refuse("ghost");
  EXPECT_FALSE(service->ReportPiece(ctx, TimePoint{}, "ghost", "a", "\x01", 0, ""));
  EXPECT_FALSE(service->ReportFile(ctx, TimePoint{}, "ghost", "a", "\x01", "\x01", 1));
  EXPECT_FALSE(service->DeleteFile(ctx, TimePoint{}, "ghost", "a"));
}


// The reply's bytes are those of its fields set one by one, in field order: the encoded list and
// bundles come after the configuration, as a serialiser puts them.
TEST_F(PeerServiceTest, HeartbeatReplyIsEncodedInFieldOrder) {
  Files files;
  *files.Add() = ProtoFile("repo/held.bin", std::string("\x07", 1), 3, "\x01");
  ASSERT_TRUE(Register("p1", "", "", files));
  ASSERT_TRUE(Register("p2", "g2", ""));
  distribution->bundles = {p2p::common::bundles::NewInternalBundleDescriptor(
      "rb", "1", {{"repo/held.bin", "", "t1"}}, {"default-group"}, "token",
      p2p::common::bundles::Action::Add)};
  auto sent = service->PeerAvailable(ctx, TimePoint{}, "p1", 99, "", {}, {});
  ASSERT_TRUE(sent);
  const pb::PeerAvailableResponse read = testing::OnTheWire(*sent);
  ASSERT_EQ(read.peers_availability_size(), 2);
  ASSERT_EQ(read.opaque_release_bundles_size(), 1);
  EXPECT_EQ(read.peer_config().revision(), 100);
  EXPECT_EQ(sent->SerializeAsString(), read.SerializeAsString());
  for (const std::string url : {"p1", "p2"}) {
    EXPECT_EQ(ListedEntry(read, url), ExpectedEntry(url)) << url;
  }
}

// The encoded reply is byte for byte the reply set field by field from the registry as it is
// (every available peer in the registry's order), whether the list was joined afresh, reused or
// partly rejoined: after heartbeats, a report, a registration, an unavailability report and the
// clock passing the leeway of peers that said nothing since.
TEST_F(PeerServiceTest, HeartbeatReplyBytesFollowTheRegistry) {
  for (int i = 0; i < 40; ++i) {
    Files files;
    *files.Add() = ProtoFile("repo/f" + std::to_string(i % 4), std::string("\x01", 1),
                             8 * 2097152, "\x01");
    ASSERT_TRUE(Register("peer-" + std::to_string(i), i % 3 == 0 ? "g" : "", "", files));
  }
  distribution->bundles = {p2p::common::bundles::NewInternalBundleDescriptor(
      "rb", "1", {{"repo/f1", "", "t1"}}, {"default-group"}, "token",
      p2p::common::bundles::Action::Add)};
  auto expectFieldByField = [&](const std::string& from, const std::string& step) {
    auto sent = service->PeerAvailableEncoded(ctx, TimePoint{}, from, 99, "", {}, {});
    ASSERT_TRUE(sent) << step;
    const std::string bytes = sent->Flatten();
    pb::PeerAvailableResponse read;
    ASSERT_TRUE(read.ParseFromString(bytes)) << step;
    pb::PeerAvailableResponse expected;
    expected.mutable_peer_config()->set_revision(100);
    expected.mutable_peer_config()->set_bytes("p2p: config bytes");
    for (const PeerSnapshot& s : service->GetPeerSnapshots(ctx, true)) {
      ASSERT_TRUE(expected.add_peers_availability()->ParseFromString(ExpectedEntry(s.Url)));
    }
    ASSERT_EQ(read.opaque_release_bundles_size(), 1) << step;
    *expected.mutable_opaque_release_bundles() = read.opaque_release_bundles();
    EXPECT_EQ(bytes, expected.SerializeAsString()) << step;
  };
  expectFieldByField("peer-0", "first reply");
  expectFieldByField("peer-0", "again");
  clock.Advance(10s);
  expectFieldByField("peer-7", "one heartbeat later");
  ASSERT_TRUE(service->ReportPiece(ctx, TimePoint{}, "peer-12", "repo/f0", "\x01", 5, "Npm"));
  expectFieldByField("peer-7", "after a piece report");
  ASSERT_TRUE(Register("late"));
  expectFieldByField("peer-7", "after a registration");
  ASSERT_TRUE(service->PeerUnavailable(ctx, TimePoint{}, "peer-20"));
  expectFieldByField("peer-7", "after an unavailability report");
  clock.Advance(20s + 1ns);  // past the leeway of the peers seen only at registration
  expectFieldByField("peer-7", "past the leeway");
  EXPECT_EQ(Urls(*Heartbeat("peer-7")), (std::vector<std::string>{"late", "peer-12", "peer-7"}));
}

// Each entry is reused between replies only while its peer is unchanged: every change of a
// record shows in the next reply, whatever made it.
TEST_F(PeerServiceTest, HeartbeatReplyFollowsEveryChangeOfAPeer) {
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  std::vector<Case> cases = {
      {"piece report",
       [&] {
         ASSERT_TRUE(service->ReportPiece(ctx, TimePoint{}, "p2", "repo/a.bin", "\x01", 9, "Npm"));
       }},
      {"piece of a new file",
       [&] {
         ASSERT_TRUE(service->ReportPiece(ctx, TimePoint{}, "p2", "repo/b.bin", "\x01", 0, ""));
       }},
      {"file report",
       [&] {
         ASSERT_TRUE(service->ReportFile(ctx, TimePoint{}, "p2", "repo/a.bin", "\x01",
                                         std::string("\xff\x01", 2), 9 * 2097152));
       }},
      {"deleted file",
       [&] { ASSERT_TRUE(service->DeleteFile(ctx, TimePoint{}, "p2", "repo/b.bin")); }},
      {"heartbeat later",
       [&] {
         clock.Advance(1s);
         ASSERT_TRUE(Heartbeat("p2"));
       }},
      {"new parent url", [&] { ASSERT_TRUE(Heartbeat("p2", 100, TimePoint{}, "parent:1")); }},
      {"registered again in another group", [&] { ASSERT_TRUE(Register("p2", "g9", "g8")); }},
      {"snapshot from a child",
       [&] {
         clock.Advance(1s);
         PeerSnapshot s{"p2", "", "g7", "g6", clock.Now(), 0, 0, {}};
         s.FileSnapshots.push_back(
             NewFileSnapshot("repo/c.bin", 5, false, std::vector<uint8_t>{0x0f}, "Docker"));
         service->UpdatePeersAvailable(ctx, {s});
       }},
  };
  ASSERT_TRUE(Register("p1"));
  ASSERT_TRUE(Register("p2"));
  ASSERT_TRUE(service->ReportPiece(ctx, TimePoint{}, "p2", "repo/a.bin", "\x01", 1, "Npm"));
  for (const Case& c : cases) {
    ASSERT_TRUE(Heartbeat("p1"));  // encodes the entries as they stand
    const std::string before = ExpectedEntry("p2");
    c.change();
    ASSERT_NE(ExpectedEntry("p2"), before) << c.name << ": the case changes nothing";
    auto reply = Heartbeat("p1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(ListedEntry(*reply, "p2"), ExpectedEntry("p2")) << c.name;
  }
  // Unavailable: left out, and listed again once it is seen.
  ASSERT_TRUE(service->PeerUnavailable(ctx, TimePoint{}, "p2"));
  auto without = Heartbeat("p1");
  ASSERT_TRUE(without);
  EXPECT_EQ(Urls(*without), (std::vector<std::string>{"p1"}));
  ASSERT_TRUE(Heartbeat("p2"));
  auto with = Heartbeat("p1");
  ASSERT_TRUE(with);
  EXPECT_EQ(ListedEntry(*with, "p2"), ExpectedEntry("p2"));
}

}  // namespace
}  // namespace p2p::tracker::service::peer
