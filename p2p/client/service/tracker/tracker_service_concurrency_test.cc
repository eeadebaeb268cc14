// The tracker client's tasks at once, over a tracker that answers in-process (no gRPC call goes
// out, so ThreadSanitizer sees every lock): the heartbeat and its failover steps beside direct and
// queued piece reports and re-registrations, and Close racing a heartbeat whose reply changes the
// report period.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "access/client/rpc/grpc_call.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/service/tracker/tracker_service.h"

namespace p2p::client::tracker {
namespace {

using namespace std::chrono_literals;
namespace pb = tracker_pb;

// The tracker's side of every call: per method a script (a reply, every n-th call failing, calls
// held until released or their deadline), a journal of starts and ends in one sequence, and the
// count of calls in progress.
class InProcessTracker {
 public:
  struct Event {
    std::string method;
    bool start;
  };

  void SetReply(const std::string& method, std::shared_ptr<const google::protobuf::Message> r) {
    std::lock_guard lock(mu_);
    methods_[method].reply = std::move(r);
  }
  void FailEvery(const std::string& method, int n) {
    std::lock_guard lock(mu_);
    methods_[method].failEvery = n;
  }
  void Hold(const std::string& method, bool held) {
    std::lock_guard lock(mu_);
    methods_[method].held = held;
    changed_.notify_all();
  }
  // Calls of the method held at once (or more) within the limit.
  bool WaitForHeld(const std::string& method, int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return methods_[method].waiting >= n; });
  }
  bool WaitForCalls(const std::string& method, int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return methods_[method].calls >= n; });
  }
  int Calls(const std::string& method) {
    std::lock_guard lock(mu_);
    return methods_[method].calls;
  }
  int MostInProgress(const std::string& method) {
    std::lock_guard lock(mu_);
    return methods_[method].most;
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  template <class Req, class Resp>
  grpc::Status Answer(const std::string& method, grpc::ClientContext* call, const Req&,
                      Resp* out) {
    std::optional<commons::Context> ctx = access_client::rpc::TakePreparedContext(call);
    auto ended = [&] { return ctx && ctx->Done(); };
    std::unique_lock lock(mu_);
    Method& m = methods_[method];
    const int number = ++m.calls;
    m.most = std::max(m.most, ++m.now);
    events_.push_back({method, true});
    changed_.notify_all();
    ++m.waiting;
    while (m.held && !ended()) changed_.wait_for(lock, 2ms);
    --m.waiting;
    // A short stay, so that calls which may overlap do.
    lock.unlock();
    std::this_thread::sleep_for(1ms);
    lock.lock();
    --m.now;
    events_.push_back({method, false});
    changed_.notify_all();
    // What gRPC answers when the call's context ends first: its TryCancel.
    if (ended()) return grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled");
    if (m.failEvery > 0 && number % m.failEvery == 0) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "scripted failure");
    }
    if (m.reply) out->CopyFrom(*m.reply);
    return grpc::Status::OK;
  }

 private:
  struct Method {
    std::shared_ptr<const google::protobuf::Message> reply;
    int failEvery = 0;
    bool held = false;
    int calls = 0, now = 0, most = 0, waiting = 0;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Method> methods_;
  std::vector<Event> events_;
};

#define NO_ASYNC_TRACKER_CALL(Method, Req, Resp)                                              \
  grpc::ClientAsyncResponseReaderInterface<pb::Resp>* Async##Method##Raw(                      \
      grpc::ClientContext*, const pb::Req&, grpc::CompletionQueue*) override {                 \
    return nullptr;                                                                            \
  }                                                                                            \
  grpc::ClientAsyncResponseReaderInterface<pb::Resp>* PrepareAsync##Method##Raw(               \
      grpc::ClientContext*, const pb::Req&, grpc::CompletionQueue*) override {                 \
    return nullptr;                                                                            \
  }

// Every client the service makes, whatever tracker address it names, reaches the same tracker.
class InProcessTrackingClient final : public PeerTrackingClient {
 public:
  explicit InProcessTrackingClient(InProcessTracker& tracker) : tracker_(tracker) {}

  grpc::Status RegisterPeer(grpc::ClientContext* c, const pb::RegisterPeerRequest& r,
                            pb::RegisterPeerResponse* out) override {
    return tracker_.Answer("RegisterPeer", c, r, out);
  }
  grpc::Status PeerAvailable(grpc::ClientContext* c, const pb::PeerAvailableRequest& r,
                             pb::PeerAvailableResponse* out) override {
    return tracker_.Answer("PeerAvailable", c, r, out);
  }
  grpc::Status PeerUnavailable(grpc::ClientContext* c, const pb::PeerUnavailableRequest& r,
                               pb::PeerUnavailableResponse* out) override {
    return tracker_.Answer("PeerUnavailable", c, r, out);
  }
  grpc::Status PeersInfo(grpc::ClientContext* c, const pb::GetPeersInfoRequest& r,
                         pb::GetPeersInfoResponse* out) override {
    return tracker_.Answer("PeersInfo", c, r, out);
  }
  grpc::Status MorePeers(grpc::ClientContext* c, const pb::GetMorePeersRequest& r,
                         pb::GetMorePeersResponse* out) override {
    return tracker_.Answer("MorePeers", c, r, out);
  }
  grpc::Status ReportPiece(grpc::ClientContext* c, const pb::ReportPieceRequest& r,
                           pb::ReportPieceResponse* out) override {
    return tracker_.Answer("ReportPiece", c, r, out);
  }
  grpc::Status ReportFile(grpc::ClientContext* c, const pb::ReportFileRequest& r,
                          pb::ReportFileResponse* out) override {
    return tracker_.Answer("ReportFile", c, r, out);
  }
  grpc::Status ReportDeletedFile(grpc::ClientContext* c, const pb::ReportDeletedFileRequest& r,
                                 pb::ReportDeletedFileResponse* out) override {
    return tracker_.Answer("ReportDeletedFile", c, r, out);
  }
  async_interface* async() override { return nullptr; }

 private:
  NO_ASYNC_TRACKER_CALL(RegisterPeer, RegisterPeerRequest, RegisterPeerResponse)
  NO_ASYNC_TRACKER_CALL(PeerAvailable, PeerAvailableRequest, PeerAvailableResponse)
  NO_ASYNC_TRACKER_CALL(PeerUnavailable, PeerUnavailableRequest, PeerUnavailableResponse)
  NO_ASYNC_TRACKER_CALL(PeersInfo, GetPeersInfoRequest, GetPeersInfoResponse)
  NO_ASYNC_TRACKER_CALL(MorePeers, GetMorePeersRequest, GetMorePeersResponse)
  NO_ASYNC_TRACKER_CALL(ReportPiece, ReportPieceRequest, ReportPieceResponse)
  NO_ASYNC_TRACKER_CALL(ReportFile, ReportFileRequest, ReportFileResponse)
  NO_ASYNC_TRACKER_CALL(ReportDeletedFile, ReportDeletedFileRequest, ReportDeletedFileResponse)

  InProcessTracker& tracker_;
};

#undef NO_ASYNC_TRACKER_CALL

// The companion that makes the clients of new tracker addresses: in-process ones, counted.
class InProcessCompanion final : public common::bridge::LeanTrackerService {
 public:
  explicit InProcessCompanion(InProcessTracker& tracker) : tracker_(tracker) {}
  std::unique_ptr<PeerTrackingClient> CreatePeerTrackingClient(
      const std::shared_ptr<grpc::ChannelInterface>&) override {
    ++made;
    return std::make_unique<InProcessTrackingClient>(tracker_);
  }
  std::vector<pb::PeerDistributionStatus> GetDistributionStatus(const commons::Context&) override {
    return {};
  }
  std::vector<common::model::peer_tracking::PeerSnapshot> GetPeerSnapshots(
      const commons::Context&) override {
    return {};
  }
  commons::Status UpdateBundle(const commons::Context&,
                               common::bundles::InternalBundleDescriptorPtr) override {
    return {};
  }
  commons::Status UpdateDynamicConfig(const commons::Context&,
                                      const common::config::ClientConfig&) override {
    return {};
  }
  void UpdatePeersAvailable(const commons::Context&,
                            std::vector<common::model::peer_tracking::PeerSnapshot>) override {}

  std::atomic<int> made{0};

 private:
  InProcessTracker& tracker_;
};

class InProcessSystemToken final : public key::Service {
 public:
  commons::Context AttachTokenToContext(const commons::Context& ctx) const override {
    return access_client::traceid_appender::AppendToOutgoingContext(ctx, "system-auth", "sys");
  }
  void Close(const commons::Context&) override {}
  void JoinDaemon(const commons::Context&, const commons::Channel<int>&) override {}
};

class NoRoots final : public certificate::ClientCertificateService {
 public:
  const certificate::CertPool& GetCertificatePool(const commons::Context&) const override {
    return pool_;
  }

 private:
  certificate::CertPool pool_;
};

class RefusingVerifier final : public common::bundles::Service {
 public:
  commons::Result<common::bundles::ReleaseBundleModel> Verify(const common::bundles::KidToKeyMap&,
                                                              std::string_view) const override {
    return commons::Unexpected(commons::Errorf("no bundles here"));
  }
};

std::string PeriodYaml(int millis) {
  return "p2p:\n  peer:\n    reportAvailabilityIntervalMillis: " + std::to_string(millis) + "\n";
}

class TrackerClientConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.Path() + "/watch");
    config_ = config::NewService(bearer_, config::ClientConfigBuilder()
                                              .ServiceHome(home_.Home())
                                              .TrackerUrl("root:1")
                                              .SelfGrpcAddress("localhost:9")
                                              .WatchFolder(home_.Path() + "/watch")
                                              .ReportAvailabilityIntervalMillis(50)
                                              .MaximumErrorDelayMillis(4)
                                              .MaximumCallTimeoutMillis(2000)
                                              .Build());
    store_ = storage::file::NewBitfieldStorageService(ctx_, config_, bearer_);
    companion_ = std::make_shared<InProcessCompanion>(tracker_);
    service_ = NewTrackerService(
        ctx_, config_, bearer_, store_, std::make_shared<NoRoots>(),
        std::make_shared<InProcessSystemToken>(),
        NewTrackerConnector(std::make_shared<InProcessTrackingClient>(tracker_), "root:1"),
        std::make_shared<RefusingVerifier>(), Options{.pieceReportQueueSize = 64});
    service_->SetCompanionTracker(ctx_, companion_);
  }
  void TearDown() override { service_.reset(); }

  // A registration reply with the managed configuration at `revision` and the topology.
  static std::shared_ptr<pb::RegisterPeerResponse> Registered(
      int64_t revision, const std::vector<std::vector<std::string>>& topology,
      const std::string& yaml = PeriodYaml(50)) {
    auto reply = std::make_shared<pb::RegisterPeerResponse>();
    reply->mutable_peer_config()->set_revision(revision);
    reply->mutable_peer_config()->set_bytes(yaml);
    for (const auto& group : topology) {
      auto* g = reply->mutable_topology()->add_trackers();
      for (const auto& url : group) g->add_urls(url);
    }
    return reply;
  }

  config::testutil::TempPeerHome home_;
  config::testutil::RecordingBearer bearer_;
  commons::Context ctx_ = commons::Context::Background();
  InProcessTracker tracker_;
  config::ServicePtr config_;
  storage::file::BitfieldStorageServicePtr store_;
  std::shared_ptr<InProcessCompanion> companion_;
  TrackerServicePtr service_;
};

TEST_F(TrackerClientConcurrencyTest, HeartbeatFailoverReportsAndRegistrationsAtOnce) {
  tracker_.SetReply("RegisterPeer", Registered(1, {{"a:1", "b:1"}, {"c:1"}}));
  tracker_.FailEvery("PeerAvailable", 3);  // every third heartbeat takes a failover step
  ASSERT_TRUE(service_->RegisterOnTracker(ctx_));

  const std::vector<uint8_t> sum(32, 7);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(service_->ReportPiece(ctx_, sum, "d" + std::to_string(t), i));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) service_->QueuePieceReport(ctx_, sum, "q.bin", i);
  });
  threads.emplace_back([&] {
    while (!stop) {
      (void)service_->ReportFile(ctx_, sum, 10, "f.bin", std::vector<uint8_t>{1});
      (void)service_->PeersInfo(ctx_, pb::GetPeersInfoRequest());
      (void)service_->DeleteFile(ctx_, "f.bin");
    }
  });
  // Re-registrations, as the download engine asks for, and managed configurations arriving.
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      (void)service_->RegisterOnTracker(ctx_);
      (void)config_->UpdateBytes(ctx_, 10 + i, PeriodYaml(i % 2 == 0 ? 50 : 60));
    }
  });
  ASSERT_TRUE(tracker_.WaitForCalls("PeerAvailable", 12, 60s));
  EXPECT_TRUE(tracker_.WaitForCalls("ReportPiece", 90, 60s));
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_GE(companion_->made.load(), 3);  // failover steps made new connectors
  EXPECT_EQ(tracker_.MostInProgress("ReportPiece"), 1);
  service_->Close(ctx_);
  service_.reset();  // waits for the heartbeat, failover and queue tasks
}

// The call's deadline ends a held heartbeat by cancelling it: that is a failed report, which
// takes a failover step, not a cancellation to carry on after.
TEST_F(TrackerClientConcurrencyTest, HeldHeartbeatMeetsItsDeadlineAndFailsOver) {
  tracker_.SetReply("RegisterPeer",
                    Registered(1, {{"a:1"}}, PeriodYaml(50) + "    maximumCallTimeoutMillis: 100\n"));
  ASSERT_TRUE(service_->RegisterOnTracker(ctx_));
  ASSERT_EQ(companion_->made.load(), 1);  // a:1
  tracker_.Hold("PeerAvailable", true);
  ASSERT_TRUE(tracker_.WaitForCalls("RegisterPeer", 3, 30s));  // again, at the root
  EXPECT_GE(companion_->made.load(), 2);
  EXPECT_TRUE(bearer_.logger->Find(commons::log::Level::kInfo, "Call canceled. retrying").empty());
  tracker_.Hold("PeerAvailable", false);
}

// A heartbeat in flight when Close comes: the goodbye waits for it, and its reply, which changes
// the report period, starts no reporter.
TEST_F(TrackerClientConcurrencyTest, CloseWaitsForTheHeartbeatInFlightAndNoneFollows) {
  tracker_.SetReply("RegisterPeer", Registered(1, {}));
  auto changed = std::make_shared<pb::PeerAvailableResponse>();
  changed->mutable_peer_config()->set_revision(2);
  changed->mutable_peer_config()->set_bytes(PeriodYaml(70));
  tracker_.SetReply("PeerAvailable", changed);
  ASSERT_TRUE(service_->RegisterOnTracker(ctx_));
  tracker_.Hold("PeerAvailable", true);
  ASSERT_TRUE(tracker_.WaitForHeld("PeerAvailable", 1, 30s));

  std::thread closer([&] { service_->Close(ctx_); });
  std::thread reporters([&] {
    const std::vector<uint8_t> sum(32, 1);
    for (int i = 0; i < 20; ++i) service_->QueuePieceReport(ctx_, sum, "late.bin", i);
  });
  std::this_thread::sleep_for(20ms);
  tracker_.Hold("PeerAvailable", false);
  closer.join();
  reporters.join();
  std::this_thread::sleep_for(300ms);  // several periods of either length
  EXPECT_EQ(config_->GetSnapshot()->GetRevision(), 2);

  auto events = tracker_.Events();
  auto bye = std::find_if(events.begin(), events.end(),
                          [](const auto& e) { return e.method == "PeerUnavailable"; });
  ASSERT_NE(bye, events.end());
  for (auto it = events.begin(); it != bye; ++it) {
    if (it->method != "PeerAvailable" || !it->start) continue;
    // Every heartbeat before the goodbye has ended before it.
    auto end = std::find_if(it + 1, events.end(),
                            [](const auto& e) { return e.method == "PeerAvailable" && !e.start; });
    EXPECT_LT(end - events.begin(), bye - events.begin());
  }
  for (auto it = bye; it != events.end(); ++it) EXPECT_NE(it->method, "PeerAvailable");
  EXPECT_EQ(tracker_.Calls("PeerUnavailable"), 1);
}

}  // namespace
}  // namespace p2p::client::tracker
