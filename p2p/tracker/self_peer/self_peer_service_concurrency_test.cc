// The self-report across tasks: role switches from many tasks while reports run, a report that
// hangs while a switch waits for its lock, and which failures reach the cluster daemon. The
// leader is a fake client behind the generated interface, so no gRPC call is made. Also built
// under ThreadSanitizer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/self_peer/self_peer_service.h"
#include "p2p/tracker/service/ha/stub_ha_service.h"

namespace p2p::tracker::self_peer {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
using namespace std::chrono_literals;

const commons::Context kSelfPeerBg = commons::Context::Background();

// What the leader does with a report.
enum class Leader { kAnswers, kHangs };

// The leader's end of one connection: counts reports, answers with `code`, or holds each call
// until the call's own deadline. Counts the clients alive, so a test sees reporting tasks end.
struct LeaderScript {
  std::atomic<int> reports = 0;
  std::atomic<int> alive = 0;
  std::atomic<int> code = grpc::StatusCode::OK;
  std::atomic<Leader> mode = Leader::kAnswers;
};

class ScriptedLeaderClient final : public TrackerPeersClient {
 public:
  explicit ScriptedLeaderClient(std::shared_ptr<LeaderScript> script)
      : script_(std::move(script)) {
    ++script_->alive;
  }
  ~ScriptedLeaderClient() override { --script_->alive; }

  grpc::Status ReportTrackerPeerAvailable(grpc::ClientContext* call,
                                          const pb::ReportTrackerPeerAvailableRequest& request,
                                          pb::ReportTrackerPeerAvailableResponse*) override {
    EXPECT_EQ(request.tracker_url(), "localhost:8852");
    EXPECT_EQ(request.node_id(), "node-b");
    ++script_->reports;
    if (script_->mode == Leader::kHangs) {
      // A leader that never answers: the call ends only at its deadline, which must be set.
      if (call->deadline() > std::chrono::system_clock::now() + 1h) {
        ADD_FAILURE() << "a report without a deadline";
        return grpc::Status(grpc::StatusCode::UNKNOWN, "no deadline");
      }
      std::this_thread::sleep_until(call->deadline());
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
    }
    const auto code = static_cast<grpc::StatusCode>(script_->code.load());
    return code == grpc::StatusCode::OK ? grpc::Status::OK : grpc::Status(code, "leader says no");
  }

 private:
  grpc::ClientAsyncResponseReaderInterface<pb::ReportTrackerPeerAvailableResponse>*
  AsyncReportTrackerPeerAvailableRaw(grpc::ClientContext*,
                                     const pb::ReportTrackerPeerAvailableRequest&,
                                     grpc::CompletionQueue*) override {
    return nullptr;
  }
  grpc::ClientAsyncResponseReaderInterface<pb::ReportTrackerPeerAvailableResponse>*
  PrepareAsyncReportTrackerPeerAvailableRaw(grpc::ClientContext*,
                                            const pb::ReportTrackerPeerAvailableRequest&,
                                            grpc::CompletionQueue*) override {
    return nullptr;
  }

  std::shared_ptr<LeaderScript> script_;
};

// Keeps the two reactions the self-report registers and the revisions handed to the daemon.
class RecordingHaService final : public p2p::tracker::service::ha::StubHaService {
 public:
  int64_t GetRevision(const commons::Context&) override { return revision; }
  void RegisterLeaderHandler(const commons::Context&,
                             p2p::tracker::service::ha::LeaderReaction reaction) override {
    lead = std::move(reaction);
  }
  void RegisterProxyHandler(const commons::Context&,
                            p2p::tracker::service::ha::FollowerReaction reaction) override {
    follow = std::move(reaction);
  }
  void ReportErrorToDaemon(const commons::Context&, int64_t rev) override {
    std::lock_guard lock(mu);
    reported.push_back(rev);
  }
  std::vector<int64_t> Reported() {
    std::lock_guard lock(mu);
    return reported;
  }

  std::atomic<int64_t> revision = 7;
  p2p::tracker::service::ha::LeaderReaction lead;
  p2p::tracker::service::ha::FollowerReaction follow;
  std::mutex mu;
  std::vector<int64_t> reported;  // guarded by mu
};

class CountingJoinService final : public p2p::tracker::service::JoinService {
 public:
  commons::Result<std::string> CreatePeerWorkToken(const commons::Context&,
                                                   std::string_view address) override {
    ++tokens;
    if (fail) return commons::Unexpected(commons::Errorf("token service is down"));
    return "token-for-" + std::string(address);
  }
  p2p::tracker::service::JoinVerdict VerifyJoinRequest(const commons::Context&,
                                                       std::string_view) override {
    return {};
  }
  std::atomic<int> tokens = 0;
  std::atomic<bool> fail = false;
};

struct SelfPeerFixture {
  explicit SelfPeerFixture(int64_t periodMillis = 5) {
    auto c = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
    c->NodeId = "node-b";
    c->SelfAddress = "localhost:8852";
    c->RouterUrl = "http://localhost:9999";
    c->ReportTrackerAvailablePeriodMillis = periodMillis;
    c->RefreshPeerTokenPeriodSecs = 1;
    service = NewSelfPeerService(kSelfPeerBg, bearer, c, ha, joins,
                                 [script = script](std::shared_ptr<grpc::Channel>) {
                                   return std::make_shared<ScriptedLeaderClient>(script);
                                 });
    service->InitSelfPeerService(kSelfPeerBg);
  }
  ~SelfPeerFixture() {
    service->StopReporting();
    // The reporting tasks hold the fakes: wait until every one has ended.
    EXPECT_TRUE(Until([&] { return script->alive == 0; }));
  }
  void Follow() { ha->follow(kSelfPeerBg, nullptr); }
  void Lead() { ha->lead(kSelfPeerBg); }
  static bool Until(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; !done();) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::shared_ptr<p2p::common::authentication::LineSink> sink =
      std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer{sink};
  std::shared_ptr<LeaderScript> script = std::make_shared<LeaderScript>();
  std::shared_ptr<RecordingHaService> ha = std::make_shared<RecordingHaService>();
  std::shared_ptr<CountingJoinService> joins = std::make_shared<CountingJoinService>();
  SelfPeerServicePtr service;
};

TEST(SelfPeerReporting, SwitchesFromManyTasksLeaveOneReporterAndLeadingStopsIt) {
  SelfPeerFixture f;
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&f, t] {
      for (int i = 0; i < 25; ++i) {
        if ((i + t) % 5 == 4) {
          f.Lead();
        } else {
          f.Follow();
        }
      }
    });
  }
  for (auto& t : tasks) t.join();

  // The last switch decides: follow once more, and exactly one reporter goes on reporting.
  f.Follow();
  ASSERT_TRUE(SelfPeerFixture::Until([&] { return f.script->alive == 1; }));
  const int before = f.script->reports;
  ASSERT_TRUE(SelfPeerFixture::Until([&] { return f.script->reports >= before + 3; }));
  EXPECT_TRUE(f.ha->Reported().empty());

  // Leading stops it; so does a stop that comes after, which has nothing left to do.
  f.Lead();
  ASSERT_TRUE(SelfPeerFixture::Until([&] { return f.script->alive == 0; }));
  f.service->StopReporting();
  const int after = f.script->reports;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(f.script->reports, after);
}

TEST(SelfPeerReporting, HungLeaderHoldsASwitchOnlyUntilTheReportsDeadline) {
  SelfPeerFixture f(/*periodMillis=*/200);
  f.script->mode = Leader::kHangs;
  f.Follow();
  ASSERT_TRUE(SelfPeerFixture::Until([&] { return f.script->reports >= 1; }));

  // The switch takes the lock that the hanging report holds: it must get it once the report
  // reaches its deadline, from another task, while this one watches.
  auto switched = std::async(std::launch::async, [&] { f.Follow(); });
  EXPECT_EQ(switched.wait_for(10s), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [&] { f.service->StopReporting(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // A deadline is the caller's end, not the leader's: nobody is reported.
  EXPECT_TRUE(f.ha->Reported().empty());
}

TEST(SelfPeerReporting, OnlyAnUnreachableLeaderIsHandedToTheDaemon) {
  struct Case {
    grpc::StatusCode code;
    bool reported;
  };
  for (const Case& c : {Case{grpc::StatusCode::UNAVAILABLE, true},
                        Case{grpc::StatusCode::UNKNOWN, false},
                        Case{grpc::StatusCode::PERMISSION_DENIED, false},
                        Case{grpc::StatusCode::INTERNAL, false}}) {
    SelfPeerFixture f;
    f.script->code = c.code;
    f.Follow();
    ASSERT_TRUE(SelfPeerFixture::Until([&] { return f.script->reports >= 3; })) << c.code;
    f.service->StopReporting();
    ASSERT_TRUE(SelfPeerFixture::Until([&] { return f.script->alive == 0; }));
    const auto reported = f.ha->Reported();
    if (c.reported) {
      ASSERT_FALSE(reported.empty()) << c.code;
      for (int64_t rev : reported) EXPECT_EQ(rev, 7) << c.code;  // the revision read before
    } else {
      EXPECT_TRUE(reported.empty()) << c.code;
    }
  }
}

TEST(SelfPeerReporting, NoTokenMeansNoReporterUntilTheNextSwitch) {
  SelfPeerFixture f;
  f.joins->fail = true;
  f.Follow();
  EXPECT_EQ(f.joins->tokens, 1);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(f.script->reports, 0);
  EXPECT_EQ(f.script->alive, 0);
  EXPECT_FALSE(f.sink->Lines().empty());

  f.joins->fail = false;
  f.Follow();
  ASSERT_TRUE(SelfPeerFixture::Until([&] { return f.script->reports >= 1; }));
}

}  // namespace
}  // namespace p2p::tracker::self_peer
