#include "p2p/client/service/tracker/tracker_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commons/crypto/primitives.h"
#include "p2p/client/service/tracker/tracker_service_impl.h"
#include "p2p/client/testing/tracker_test_base.h"
#include "p2p/common/packagetype/packagetype.h"
#include "standins/testing/openpgp_keys.h"

namespace p2p::client::tracker {
namespace {

using namespace std::chrono_literals;
using client::testing::FakeTracker;
using client::testing::FixedSystemToken;
using commons::log::Level;

class RecordingObserver final : public AvailabilityReporterObserver {
 public:
  void Observe(const commons::Context&, const tracker_pb::PeerNetworkInspectDescriptor& o) override {
    std::lock_guard lock(mu);
    names.push_back(o.name());
  }
  std::mutex mu;
  std::vector<std::string> names;
};

template <class M>
std::vector<M> Requests(const FakeTracker& t, std::string_view method) {
  std::vector<M> out;
  for (const auto& e : t.Calls(method)) out.push_back(dynamic_cast<const M&>(*e.request));
  return out;
}

std::string Metadata(const client::testing::JournalEntry& e, const std::string& key) {
  auto it = e.metadata.find(key);
  return it == e.metadata.end() ? "" : it->second;
}

constexpr std::string_view kFastConfig =
    "p2p:\n  peer:\n    reportAvailabilityIntervalMillis: 100\n    maximumErrorDelayMillis: 32\n";

std::shared_ptr<tracker_pb::RegisterPeerResponse> RegisterReply(
    int64_t revision, std::vector<std::vector<std::string>> topology = {},
    std::string yaml = std::string(kFastConfig)) {
  auto reply = std::make_shared<tracker_pb::RegisterPeerResponse>();
  reply->mutable_peer_config()->set_revision(revision);
  reply->mutable_peer_config()->set_bytes(yaml);
  for (const auto& group : topology) {
    auto* g = reply->mutable_topology()->add_trackers();
    for (const auto& url : group) g->add_urls(url);
  }
  return reply;
}

class TrackerServiceTest : public client::testing::TrackerTestBase {
 protected:
  void SetUp() override {
    TrackerTestBase::SetUp();
    watch_ = home_.Path() + "/watch";
    std::filesystem::create_directories(watch_);
  }

  void TearDown() override { service_.reset(); }

  config::ClientConfigBuilder FastBuilder() {
    auto b = Builder();
    b.WatchFolder(watch_)
        .ReportAvailabilityIntervalMillis(100)
        .MaximumErrorDelayMillis(32)
        .MaximumCallTimeoutMillis(5000);
    return b;
  }

  void Make(const config::ClientConfigBuilder& b) {
    config_ = NewConfigService(b);
    store_ = storage::file::NewBitfieldStorageService(ctx_, config_, bearer_);
    auto root = NewTrackerConnector(
        tracker_pb::PeerTrackingResource::NewStub(TrustedTlsChannel()), tracker_->TlsAddress());
    service_ = NewTrackerService(ctx_, config_, bearer_, store_,
                                 std::make_shared<client::testing::FixedRoots>(pki_->CaPem()),
                                 std::make_shared<FixedSystemToken>(), root,
                                 std::shared_ptr<common::bundles::Service>(
                                     common::bundles::NewService()));
  }

  void WriteFile(const std::string& name, size_t size) {
    std::ofstream out(watch_ + "/" + name, std::ios::binary);
    std::string block(size, 'x');
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  std::string watch_;
  config::ServicePtr config_;
  storage::file::BitfieldStorageServicePtr store_;
  TrackerServicePtr service_;
};

TEST(TrackerUrlsTest, FailoverOrderAndTopology) {
  TrackerGroups groups{{"A", "B"}, {"C"}};
  EXPECT_EQ(NextTrackerUrl(groups, "R"), "B");
  EXPECT_EQ(NextTrackerUrl(groups, "R"), "C");
  EXPECT_EQ(NextTrackerUrl(groups, "R"), "R");
  EXPECT_EQ(NextTrackerUrl(groups, "R"), "R");

  // Empty groups anywhere lead on, and past the end to the root.
  groups = {{"A"}, {}, {"C"}, {}};
  EXPECT_EQ(NextTrackerUrl(groups, "R"), "C");
  EXPECT_EQ(NextTrackerUrl(groups, "R"), "R");
  groups = {};
  EXPECT_EQ(NextTrackerUrl(groups, "R"), "R");

  groups = {{"A", "B"}};
  tracker_pb::ConnectionDetails topology;
  topology.add_trackers();  // first group empty: the list stays
  topology.add_trackers()->add_urls("X");
  UpdateTrackerGroups(groups, topology);
  EXPECT_EQ(groups, (TrackerGroups{{"A", "B"}}));
  topology.mutable_trackers(0)->add_urls("Y");
  UpdateTrackerGroups(groups, topology);
  EXPECT_EQ(groups, (TrackerGroups{{"Y"}, {"X"}}));
}

TEST_F(TrackerServiceTest, RegistrationSendsTheFilesHeld) {
  WriteFile("c.bin", (4u << 20) + 1);
  WriteFile("w.bin.downloading", 10);
  std::filesystem::create_directories(watch_ + "/sub");
  Make(FastBuilder().SelfGroup("g1").ParentGroup("g0"));
  ASSERT_TRUE(store_->FileState(ctx_, "c.bin", watch_ + "/c.bin"));
  tracker_->SetReply("RegisterPeer", RegisterReply(1));

  ASSERT_TRUE(service_->RegisterOnTracker(ctx_));
  auto requests = Requests<tracker_pb::RegisterPeerRequest>(*tracker_, "RegisterPeer");
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.client_url(), config_->GetConfig()->GetSelfGrpcAddress());
  EXPECT_EQ(r.version(), "1.0.0");
  EXPECT_EQ(r.self_group(), "g1");
  EXPECT_EQ(r.parent_group(), "g0");
  EXPECT_EQ(r.download_limit(), 0);
  EXPECT_EQ(r.upload_limit(), 0);
  EXPECT_GT(r.timestamp(), 1'600'000'000'000'000'000);
  ASSERT_EQ(r.files_size(), 1);
  EXPECT_EQ(r.files(0).filename(), "c.bin");
  EXPECT_EQ(r.files(0).size(), (4 << 20) + 1);
  EXPECT_EQ(r.files(0).bitfield(), std::string("\x07", 1));
  EXPECT_EQ(r.files(0).checksum().size(), 32u);
  EXPECT_EQ(r.files(0).package_type(), "");
  EXPECT_FALSE(r.files(0).finished());
  EXPECT_EQ(Log().Find(Level::kInfo, "File sub is a directory -> skipping it").size(), 1u);
  EXPECT_EQ(Metadata(tracker_->Calls("RegisterPeer")[0], "system-auth"), "sys-token");
}

// A file deleted while the peer was stopped must not block registration for good; a path that
// cannot be examined for another reason is left out of this registration only.
TEST_F(TrackerServiceTest, KnownFilesThatCannotBeExaminedAreSkipped) {
  const std::string elsewhere = home_.Path() + "/kept";
  std::filesystem::create_directories(elsewhere);
  WriteFile("gone.bin", 100);
  { std::ofstream(elsewhere + "/loop.bin") << "content"; }
  Make(FastBuilder());
  ASSERT_TRUE(store_->FileState(ctx_, "gone.bin", watch_ + "/gone.bin"));
  ASSERT_TRUE(store_->FileState(ctx_, "loop.bin", elsewhere + "/loop.bin"));
  std::filesystem::remove(watch_ + "/gone.bin");
  // A link to itself: examining the path fails with ELOOP.
  std::filesystem::remove(elsewhere + "/loop.bin");
  std::filesystem::create_symlink(elsewhere + "/loop.bin", elsewhere + "/loop.bin");
  tracker_->SetReply("RegisterPeer", RegisterReply(1));

  ASSERT_TRUE(service_->RegisterOnTracker(ctx_));
  EXPECT_EQ(Requests<tracker_pb::RegisterPeerRequest>(*tracker_, "RegisterPeer")[0].files_size(),
            0);
  EXPECT_EQ(store_->KnownFiles(ctx_).first, std::vector<std::string>{"loop.bin"});
  EXPECT_EQ(Log().Find(Level::kWarn, "Could not check if file loop.bin is dir").size(), 1u);
  // The state file no longer names the deleted file.
  std::ifstream state(config_->GetConfig()->GetStateFilePath(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(state)), {});
  EXPECT_EQ(bytes.find("gone.bin"), std::string::npos);
  EXPECT_NE(bytes.find("loop.bin"), std::string::npos);
}

TEST_F(TrackerServiceTest, RedirectAndFailoverAlongTheTopology) {
  auto a = FakeTracker::Start(pki_);
  auto b = FakeTracker::Start(pki_);
  ASSERT_TRUE(a && b);
  tracker_->SetReply("RegisterPeer",
                     RegisterReply(1, {{a->TlsAddress(), b->TlsAddress()}}));
  a->SetReply("RegisterPeer", RegisterReply(1));
  b->SetReply("RegisterPeer", RegisterReply(1));
  Make(FastBuilder());

  ASSERT_TRUE(service_->RegisterOnTracker(ctx_));
  EXPECT_EQ(a->Calls("RegisterPeer").size(), 1u);
  ASSERT_TRUE(a->WaitForCalls("PeerAvailable", 2, 10s));
  auto beat = a->Calls("PeerAvailable")[0];
  EXPECT_EQ(dynamic_cast<const tracker_pb::PeerAvailableRequest&>(*beat.request).parent_url(),
            a->TlsAddress());
  EXPECT_EQ(Metadata(beat, "system-auth"), "sys-token");

  a.reset();  // A stops: registration and heartbeats move to B
  ASSERT_TRUE(b->WaitForCalls("RegisterPeer", 1, 10s));
  ASSERT_TRUE(b->WaitForCalls("PeerAvailable", 2, 10s));
  EXPECT_EQ(dynamic_cast<const tracker_pb::PeerAvailableRequest&>(
                *b->Calls("PeerAvailable")[0].request)
                .parent_url(),
            b->TlsAddress());

  tracker_->SetReply("RegisterPeer", RegisterReply(1));
  size_t atRoot = tracker_->Calls("RegisterPeer").size();
  b.reset();  // B stops too: back to the root
  ASSERT_TRUE(tracker_->WaitForCalls("RegisterPeer", atRoot + 1, 10s));
  ASSERT_TRUE(tracker_->WaitForCalls("PeerAvailable", 1, 10s));
}

TEST_F(TrackerServiceTest, SingleFailingTrackerGivesUpAndKeepsReporting) {
  tracker_->SetStatus("RegisterPeer", grpc::Status(grpc::StatusCode::INTERNAL, "no"));
  Make(FastBuilder());
  auto s = service_->RegisterOnTracker(ctx_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind(
                "Tracker was not replaced, original tracker registration error:", 0),
            0u)
      << s.error().message();
  EXPECT_EQ(tracker_->Calls("RegisterPeer").size(), 5u);
  // The reporter runs even so.
  EXPECT_TRUE(tracker_->WaitForCalls("PeerAvailable", 1, 10s));
}

TEST_F(TrackerServiceTest, ManagedConfigurationFromBothReplies) {
  tracker_->SetReply("RegisterPeer", RegisterReply(7));
  Make(FastBuilder());
  ASSERT_TRUE(service_->RegisterOnTracker(ctx_));
  EXPECT_EQ(config_->GetSnapshot()->GetRevision(), 7);
  ASSERT_TRUE(tracker_->WaitForCalls("PeerAvailable", 1, 10s));
  EXPECT_EQ(Requests<tracker_pb::PeerAvailableRequest>(*tracker_, "PeerAvailable")[0]
                .peer_config_revision(),
            7);

  auto bad = std::make_shared<tracker_pb::PeerAvailableResponse>();
  bad->mutable_peer_config()->set_revision(8);
  bad->mutable_peer_config()->set_bytes("p2p: [unclosed");
  tracker_->SetReply("PeerAvailable", bad);
  size_t seen = tracker_->Calls("PeerAvailable").size();
  ASSERT_TRUE(tracker_->WaitForCalls("PeerAvailable", seen + 2, 10s));
  EXPECT_EQ(config_->GetSnapshot()->GetRevision(), 7);
  EXPECT_FALSE(Log().Find(Level::kError, "Failed to save peer configuration:").empty());
  tracker_->Clear("PeerAvailable");

  // A registration reply without one resets to the defaults at revision 0.
  tracker_->SetReply("RegisterPeer", std::make_shared<tracker_pb::RegisterPeerResponse>());
  ASSERT_TRUE(service_->RegisterOnTracker(ctx_));
  EXPECT_EQ(config_->GetSnapshot()->GetRevision(), 0);
  EXPECT_EQ(config_->GetConfig()->GetReportAvailabilityInterval(), 5s);
  EXPECT_EQ(Log().Find(Level::kWarn, "did not send peer config (probably old) -> using default "
                                     "with revision 0")
                .size(),
            1u);
}

TEST_F(TrackerServiceTest, PeriodChangeRestartsTheReporter) {
  tracker_->SetReply("RegisterPeer", RegisterReply(1));
  Make(FastBuilder());
  ASSERT_TRUE(service_->RegisterOnTracker(ctx_));
  auto starts = [&] { return Log().Find(Level::kDebug, "Registering a new reporter").size(); };
  size_t before = starts();
  ASSERT_TRUE(config_->UpdateBytes(ctx_, 2, kFastConfig));  // same period
  EXPECT_EQ(starts(), before);
  ASSERT_TRUE(config_->UpdateBytes(
      ctx_, 3, "p2p:\n  peer:\n    reportAvailabilityIntervalMillis: 150\n"));
  EXPECT_EQ(starts(), before + 1);
}

TEST_F(TrackerServiceTest, CancelledHeartbeatGoesOn) {
  tracker_->SetReply("RegisterPeer", RegisterReply(1));
  tracker_->SetStatus("PeerAvailable", grpc::Status(grpc::StatusCode::CANCELLED, "gone"));
  Make(FastBuilder());
  ASSERT_TRUE(service_->RegisterOnTracker(ctx_));
  ASSERT_TRUE(tracker_->WaitForCalls("PeerAvailable", 3, 10s));
  EXPECT_FALSE(Log().Find(Level::kInfo, "Call canceled. retrying").empty());
  EXPECT_EQ(tracker_->Calls("RegisterPeer").size(), 1u);
}

// Heartbeat replies announce a signed bundle, the same with one file token too many, and a test
// order; the release-bundle keys come with the registration's managed configuration.
class BundleReplyTest : public TrackerServiceTest {
 protected:
  void SetUp() override {
    TrackerServiceTest::SetUp();
    const auto& rsa = standins::testing::OpenPgpKey::Rsa2048();
    standins::common::Json payload = {
        {"id", ""},
        {"name", "rb"},
        {"version", "1.0"},
        {"artifacts", {{{"repo_path", "repo/a.bin"}, {"checksum", "c1"}}}}};
    auto token = rsa.Sign("k1", "RS256", payload);
    ASSERT_TRUE(token) << token.error().message();
    std::string yaml = std::string(kFastConfig) + "    releaseBundleKeys:\n      k1: " +
                       rsa.KeyMapValue() + "\n";
    tracker_->SetReply("RegisterPeer", RegisterReply(1, {}, yaml));

    auto reply = std::make_shared<tracker_pb::PeerAvailableResponse>();
    auto* good = reply->add_opaque_release_bundles();
    good->set_action(1);
    good->set_token(*token);
    good->add_file_download_tokens("t1");
    auto* extra = reply->add_opaque_release_bundles();
    *extra = *good;
    extra->add_file_download_tokens("t2");
    reply->mutable_test_descriptor()->set_name("net-test");
    tracker_->SetReply("PeerAvailable", reply);
    Make(FastBuilder());
    service_->SetReleaseBundleConsumer(
        ctx_, [this](const commons::Context&, common::bundles::InternalBundleDescriptorPtr d) {
          std::lock_guard lock(mu);
          consumed.push_back(d->Id);
        });
  }

  std::mutex mu;
  std::vector<std::string> consumed;
};

// A companion that refuses every bundle.
class RefusingCompanion final : public client::testing::ForwardingCompanion {
 public:
  commons::Status UpdateBundle(const commons::Context&,
                               common::bundles::InternalBundleDescriptorPtr) override {
    return commons::Unexpected(commons::Error(commons::kinds::kInternal, "refused"));
  }
};

TEST_F(BundleReplyTest, VerifiedBundlesReachTheConsumerAndOrdersTheObserver) {
  auto observer = std::make_shared<RecordingObserver>();
  service_->SetObserver(ctx_, observer);
  ASSERT_TRUE(service_->RegisterOnTracker(ctx_));
  // The second report leaves after the first reply was handled.
  ASSERT_TRUE(tracker_->WaitForCalls("PeerAvailable", 2, 10s));
  service_->Close(ctx_);
  service_.reset();  // waits for the reporter and the observer's task

  std::lock_guard lock(mu);
  ASSERT_GE(consumed.size(), 1u);
  EXPECT_EQ(consumed.size(), Log().Find(Level::kError, "Failed to convert bundle from model:").size());
  EXPECT_EQ(consumed[0], "rb:1.0");
  std::lock_guard olock(observer->mu);
  EXPECT_EQ(observer->names.size(), consumed.size());
}

TEST_F(BundleReplyTest, RefusedByTheCompanionStillReachesTheConsumer) {
  service_->SetCompanionTracker(ctx_, std::make_shared<RefusingCompanion>());
  // No observer: the test orders are dropped.
  ASSERT_TRUE(service_->RegisterOnTracker(ctx_));
  ASSERT_TRUE(tracker_->WaitForCalls("PeerAvailable", 2, 10s));
  service_->Close(ctx_);
  service_.reset();
  std::lock_guard lock(mu);
  ASSERT_GE(consumed.size(), 1u);
  EXPECT_EQ(
      Log().Find(Level::kError, "Failed to update bundle rb:1.0 with action Add: refused").size(),
      consumed.size());
  EXPECT_EQ(Log().Find(Level::kDebug, "No observer for network test net-test -> dropping it").size(),
            consumed.size());
}

TEST_F(TrackerServiceTest, QueuedPieceReportsKeepOrderAndTheCallersValues) {
  Make(FastBuilder());
  const std::vector<uint8_t> sum(32, 1);
  {
    auto [caller, done] = commons::WithCancel(FixedSystemToken().AttachTokenToContext(
        common::packagetype::NewContext(ctx_, common::packagetype::kDocker)));
    for (int i = 0; i < 5; ++i) service_->QueuePieceReport(caller, sum, "q.bin", i);
    done();  // the caller is gone before the reports are sent
  }
  ASSERT_TRUE(tracker_->WaitForCalls("ReportPiece", 5, 10s));
  auto calls = tracker_->Calls("ReportPiece");
  for (int i = 0; i < 5; ++i) {
    const auto& r = dynamic_cast<const tracker_pb::ReportPieceRequest&>(*calls[i].request);
    EXPECT_EQ(r.piece_number(), i);
    EXPECT_EQ(r.package_type(), "Docker");
    EXPECT_EQ(Metadata(calls[i], "system-auth"), "sys-token");
  }
}

TEST_F(TrackerServiceTest, PieceReportsCarryThePackageTypeOneAtATime) {
  Make(FastBuilder());
  const std::vector<uint8_t> sum(32, 1);
  ASSERT_TRUE(service_->ReportPiece(ctx_, sum, "f.bin", 3));
  ASSERT_TRUE(service_->ReportPiece(
      common::packagetype::NewContext(ctx_, common::packagetype::kDocker), sum, "f.bin", 4));
  auto reports = Requests<tracker_pb::ReportPieceRequest>(*tracker_, "ReportPiece");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].package_type(), "Generic");
  EXPECT_EQ(reports[0].piece_number(), 3);
  EXPECT_EQ(reports[0].checksum(), std::string(32, '\1'));
  EXPECT_EQ(reports[1].package_type(), "Docker");

  // Ten at once, each staying a while at the tracker: they reach it one at a time.
  tracker_->SetDelay("ReportPiece", 20ms);
  std::vector<std::thread> reporters;
  for (int i = 0; i < 10; ++i)
    reporters.emplace_back([&, i] { EXPECT_TRUE(service_->ReportPiece(ctx_, sum, "g.bin", i)); });
  for (auto& t : reporters) t.join();
  EXPECT_EQ(tracker_->Calls("ReportPiece").size(), 12u);
  EXPECT_EQ(tracker_->MostInProgress("ReportPiece"), 1);
}

TEST_F(TrackerServiceTest, HeldCallsMeetTheirDeadline) {
  const std::vector<std::string> methods{"RegisterPeer", "ReportPiece", "ReportFile",
                                         "ReportDeletedFile", "PeersInfo", "MorePeers",
                                         "PeerUnavailable"};
  for (const auto& m : methods) tracker_->Hang(m);
  Make(FastBuilder().MaximumCallTimeoutMillis(200));
  auto s = service_->RegisterOnTracker(ctx_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("could not register on tracker"), std::string::npos);

  // Every other call fails at its deadline instead of waiting for the tracker.
  const std::vector<uint8_t> sum(32, 1);
  EXPECT_FALSE(service_->ReportPiece(ctx_, sum, "p.bin", 0));
  EXPECT_FALSE(service_->ReportFile(ctx_, sum, 1, "p.bin", sum));
  EXPECT_FALSE(service_->DeleteFile(ctx_, "p.bin"));
  EXPECT_FALSE(service_->PeersInfo(ctx_, tracker_pb::GetPeersInfoRequest()));
  EXPECT_FALSE(service_->MorePeers(ctx_, tracker_pb::GetMorePeersRequest()));

  // Queued reports never block their caller, whatever the tracker does.
  for (int i = 0; i < 2000; ++i) service_->QueuePieceReport(ctx_, sum, "q.bin", i);
  EXPECT_FALSE(Log().Find(Level::kWarn, "Piece report queue is full").empty());
  service_->Close(ctx_);
  EXPECT_EQ(Log().Find(Level::kError, "Failed to report peer shutdown to tracker").size(), 1u);
  for (const auto& m : methods) tracker_->Clear(m);
}

// A reporting tracker that takes the heartbeat and never answers: the call meets its deadline
// and the heartbeat moves on (back to the root, the one address after A).
TEST_F(TrackerServiceTest, HeldHeartbeatFailsOver) {
  auto a = FakeTracker::Start(pki_);
  ASSERT_TRUE(a);
  // The time-out is managed: the registration replies carry it.
  const std::string yaml = std::string(kFastConfig) + "    maximumCallTimeoutMillis: 200\n";
  tracker_->SetReply("RegisterPeer", RegisterReply(1, {{a->TlsAddress()}}, yaml));
  a->SetReply("RegisterPeer", RegisterReply(1, {}, yaml));
  Make(FastBuilder());
  ASSERT_TRUE(service_->RegisterOnTracker(ctx_));
  ASSERT_TRUE(a->WaitForCalls("PeerAvailable", 1, 10s));
  tracker_->SetReply("RegisterPeer", RegisterReply(1, {}, yaml));
  a->Hang("PeerAvailable");
  size_t atRoot = tracker_->Calls("RegisterPeer").size();
  ASSERT_TRUE(tracker_->WaitForCalls("RegisterPeer", atRoot + 1, 10s));
  EXPECT_TRUE(tracker_->WaitForCalls("PeerAvailable", 1, 10s));
  EXPECT_FALSE(
      Log().Find(Level::kWarn, "Error reporting to tracker, trying to register again:").empty());
  a->Clear("PeerAvailable");
}

TEST_F(TrackerServiceTest, CloseSaysGoodbyeAndNoHeartbeatFollows) {
  tracker_->SetReply("RegisterPeer", RegisterReply(1));
  Make(FastBuilder());
  ASSERT_TRUE(service_->RegisterOnTracker(ctx_));
  ASSERT_TRUE(tracker_->WaitForCalls("PeerAvailable", 1, 10s));
  service_->Close(FixedSystemToken().AttachTokenToContext(ctx_));
  auto bye = tracker_->Calls("PeerUnavailable");
  ASSERT_EQ(bye.size(), 1u);
  EXPECT_EQ(Metadata(bye[0], "system-auth"), "sys-token");
  size_t beats = tracker_->Calls("PeerAvailable").size();
  // A change of the period after Close starts no reporter.
  ASSERT_TRUE(config_->UpdateBytes(
      ctx_, 5, "p2p:\n  peer:\n    reportAvailabilityIntervalMillis: 60\n"));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(tracker_->Calls("PeerAvailable").size(), beats);
}

// The move to an unusable address fails, yet the heartbeat goes on and finds the root again.
TEST_F(TrackerServiceTest, FailedMoveKeepsTheHeartbeat) {
  auto a = FakeTracker::Start(pki_);
  ASSERT_TRUE(a);
  tracker_->SetReply("RegisterPeer", RegisterReply(1, {{a->TlsAddress(), ""}}));
  a->SetReply("RegisterPeer", RegisterReply(1));
  Make(FastBuilder());
  ASSERT_TRUE(service_->RegisterOnTracker(ctx_));
  ASSERT_TRUE(a->WaitForCalls("PeerAvailable", 1, 10s));
  tracker_->SetReply("RegisterPeer", RegisterReply(1));
  size_t atRoot = tracker_->Calls("RegisterPeer").size();
  a.reset();
  ASSERT_TRUE(tracker_->WaitForCalls("RegisterPeer", atRoot + 1, 10s));
  EXPECT_FALSE(Log().Find(Level::kWarn, "Error connecting to a new tracker. Error").empty());
  EXPECT_TRUE(tracker_->WaitForCalls("PeerAvailable", 1, 10s));
}

}  // namespace
}  // namespace p2p::client::tracker
