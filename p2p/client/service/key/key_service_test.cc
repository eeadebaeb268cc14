#include "p2p/client/service/key/key_service.h"

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/crypto/primitives.h"
#include "p2p/client/testing/tracker_test_base.h"

namespace p2p::client::key {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
using commons::log::Level;
using nlohmann::json;
using namespace std::chrono_literals;

json Segment(const std::string& token, int index) {
  size_t begin = 0;
  for (int i = 0; i < index; ++i) begin = token.find('.', begin) + 1;
  size_t end = token.find('.', begin);
  auto raw = commons::crypto::primitives::Base64UrlDecode(token.substr(begin, end - begin), false);
  return raw ? json::parse(*raw, nullptr, false) : json();
}

std::string SystemAuth(const commons::Context& ctx) {
  std::string value;
  for (const auto& [k, v] : access_client::traceid_appender::OutgoingMetadata(ctx)) {
    if (k == "system-auth") value = v;
  }
  return value;
}

// Runs the daemon in a task of its own and keeps what it raised.
class DaemonTask {
 public:
  DaemonTask(ServicePtr keys, const commons::Context& ctx, commons::Channel<int> joined)
      : thread_([this, keys, ctx, joined] {
          try {
            keys->JoinDaemon(ctx, joined);
          } catch (const commons::PanicError& e) {
            std::lock_guard lock(mu_);
            panic_ = e.what();
          }
          done_ = true;
        }) {}
  ~DaemonTask() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_; }
  std::string Panic() {
    std::lock_guard lock(mu_);
    return panic_;
  }

 private:
  std::mutex mu_;
  std::string panic_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class KeyServiceTest : public p2p::client::testing::TrackerTestBase {
 protected:
  ServicePtr NewKeys(const config::ClientConfigBuilder& b, Options options = {}) {
    config_ = NewConfigService(b);
    return NewKeyService(bearer_, *config_, JoinStub(), std::move(options));
  }

  config::ServicePtr config_;
};

TEST_F(KeyServiceTest, JoinTokenCarriesExactlyIatExpAndIss) {
  auto b = Builder();
  b.SelfGrpcAddress("10.0.0.5:8088");
  auto keys = NewKeys(b, {.interval = std::chrono::hours(1)});
  commons::Channel<int> joined(1);
  auto [ctx, cancel] = commons::WithCancel(ctx_);
  DaemonTask task(keys, ctx, joined);
  auto got = joined.Recv(commons::WithTimeout(ctx_, 10s).first);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 1);

  auto calls = tracker_->Calls("ExchangeAuth");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata.count("system-auth"), 0u) << "the exchange carries no token";
  const auto& request = static_cast<const pb::ExchangeAuthRequest&>(*calls[0].request);
  json header = Segment(request.join_token(), 0);
  json payload = Segment(request.join_token(), 1);
  EXPECT_TRUE(std::regex_match(header.value("kid", ""), std::regex("[0-9a-f]{6}"))) << header;
  EXPECT_EQ(header.value("alg", ""), "HS256");
  ASSERT_EQ(payload.size(), 3u) << payload;
  EXPECT_EQ(payload["exp"].get<int64_t>() - payload["iat"].get<int64_t>(), 3600);
  EXPECT_EQ(payload["iss"], "10.0.0.5:8088");

  // The token from the tracker is attached; metadata already present is kept.
  auto withRoute = access_client::traceid_appender::AppendToOutgoingContext(ctx_, "x-a", "1");
  auto attached = keys->AttachTokenToContext(withRoute);
  auto md = access_client::traceid_appender::OutgoingMetadata(attached);
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(md[0], (std::pair<std::string, std::string>("x-a", "1")));
  EXPECT_EQ(md[1].first, "system-auth");
  EXPECT_EQ(Segment(md[1].second, 1).value("sub", ""), "peer/10.0.0.5:8088");
  EXPECT_EQ(Log()
                .Find(Level::kInfo, "joined to tracker " + tracker_->TlsAddress() + " successfully")
                .size(),
            1u);

  keys->Close(ctx_);
  task.Join();
  EXPECT_EQ(task.Panic(), "");
  EXPECT_EQ(Log().Find(Level::kDebug, "stopping join daemon context canceled").size(), 1u);
}

TEST_F(KeyServiceTest, TrackerClockAheadFailsTheFirstJoin) {
  tracker_->ShiftClock(3700ms);
  auto keys = NewKeys(Builder());
  commons::Channel<int> joined(1);
  std::string panic;
  try {
    keys->JoinDaemon(ctx_, joined);
  } catch (const commons::PanicError& e) {
    panic = e.what();
  }
  EXPECT_NE(panic.find("init application join request failed"), std::string::npos) << panic;
  EXPECT_NE(panic.find("token expires at"), std::string::npos) << panic;
  EXPECT_EQ(Log().Find(Level::kError, "couldn't join to peers network").size(), 1u);
  EXPECT_FALSE(joined.TryRecv().has_value());
}

TEST_F(KeyServiceTest, MalformedJoinKeyStopsBeforeAnyCall) {
  for (const char* joinKey : {"", "xyz"}) {
    SCOPED_TRACE(joinKey);
    auto b = Builder();
    b.JoinKey(joinKey);
    auto keys = NewKeys(b);
    std::string panic;
    try {
      keys->JoinDaemon(ctx_, commons::Channel<int>(1));
    } catch (const commons::PanicError& e) {
      panic = e.what();
    }
    EXPECT_NE(panic.find("joinKey"), std::string::npos) << panic;
    EXPECT_TRUE(tracker_->Calls().empty());
  }
}

TEST_F(KeyServiceTest, SendsOnlyAfterTheFirstJoinSucceeded) {
  tracker_->Hang("ExchangeAuth");
  auto keys = NewKeys(Builder());
  commons::Channel<int> joined(1);
  auto [ctx, cancel] = commons::WithCancel(ctx_);
  DaemonTask task(keys, ctx, joined);
  ASSERT_TRUE(tracker_->WaitForCalls("ExchangeAuth", 1, 10s));
  EXPECT_FALSE(joined.TryRecv().has_value());
  EXPECT_EQ(SystemAuth(keys->AttachTokenToContext(ctx_)), "") << "no token before the join";
  tracker_->Clear("ExchangeAuth");
  auto got = joined.Recv(commons::WithTimeout(ctx_, 10s).first);
  ASSERT_TRUE(got);
  EXPECT_NE(SystemAuth(keys->AttachTokenToContext(ctx_)), "");
  cancel();
  task.Join();
  EXPECT_EQ(task.Panic(), "");
}

// Pauses recorded instead of taken.
struct RecordingSleeper {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<commons::Duration>> pauses =
      std::make_shared<std::vector<commons::Duration>>();
  commons::jobutil::Sleeper Sleeper() const {
    return [mu = mu, pauses = pauses](const commons::Context& ctx, commons::Duration d) {
      std::lock_guard lock(*mu);
      pauses->push_back(d);
      return ctx.Check();
    };
  }
  std::vector<commons::Duration> Pauses() const {
    std::lock_guard lock(*mu);
    return *pauses;
  }
};

TEST_F(KeyServiceTest, FailingRejoinRetriesWithDoublingPausesThenStops) {
  auto b = Builder();
  b.MaximumNumberOfCallRetries(7).MaximumErrorDelayMillis(3200);
  RecordingSleeper sleeper;
  auto keys = NewKeys(b, {.interval = 10ms, .sleep = sleeper.Sleeper()});
  commons::Channel<int> joined(1);
  DaemonTask task(keys, ctx_, joined);
  ASSERT_TRUE(joined.Recv(commons::WithTimeout(ctx_, 10s).first));
  tracker_->SetStatus("ExchangeAuth", grpc::Status(grpc::StatusCode::UNAVAILABLE, "tracker down"));
  task.Join();
  EXPECT_NE(task.Panic().find("all attempts to register on tracker failed"), std::string::npos)
      << task.Panic();
  EXPECT_NE(task.Panic().find("tracker down"), std::string::npos) << task.Panic();
  // Re-joins that succeeded before the failure took no pause; the failing one took six.
  const std::vector<commons::Duration> want = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms};
  EXPECT_EQ(sleeper.Pauses(), want);
  EXPECT_EQ(Log().Find(Level::kError, "couldn't join to peers network").size(), 7u);
}

TEST_F(KeyServiceTest, CloseDuringARejoinEndsWithoutPanic) {
  auto b = Builder();
  b.MaximumNumberOfCallRetries(100).MaximumErrorDelayMillis(5000);
  std::atomic<bool> paused{false};
  // The pause lasts until the daemon's context ends.
  commons::jobutil::Sleeper sleep = [&](const commons::Context& ctx, commons::Duration) {
    paused = true;
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
    return ctx.Check();
  };
  auto keys = NewKeys(b, {.interval = 10ms, .sleep = sleep});
  commons::Channel<int> joined(1);
  DaemonTask task(keys, ctx_, joined);
  ASSERT_TRUE(joined.Recv(commons::WithTimeout(ctx_, 10s).first));
  tracker_->SetStatus("ExchangeAuth", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  for (int i = 0; i < 10000 && !paused; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(paused);
  keys->Close(ctx_);
  task.Join();
  EXPECT_EQ(task.Panic(), "");
  EXPECT_TRUE(Log().Find(Level::kPanic, "").empty());
  EXPECT_EQ(Log().Find(Level::kDebug, "stopping join daemon").size(), 1u);
}

TEST_F(KeyServiceTest, CallsAfterARejoinCarryTheNewToken) {
  auto keys = NewKeys(Builder(), {.interval = 10ms});
  commons::Channel<int> joined(1);
  auto [ctx, cancel] = commons::WithCancel(ctx_);
  DaemonTask task(keys, ctx, joined);
  ASSERT_TRUE(joined.Recv(commons::WithTimeout(ctx_, 10s).first));
  auto before = keys->AttachTokenToContext(ctx_);
  const std::string first = SystemAuth(before);
  ASSERT_TRUE(tracker_->WaitForCalls("ExchangeAuth", 3, 10s));
  // The third exchange has answered once the fourth has started, or soon after the third.
  std::string later;
  for (int i = 0; i < 5000 && (later.empty() || later == first); ++i) {
    later = SystemAuth(keys->AttachTokenToContext(ctx_));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_NE(later, first);
  EXPECT_EQ(SystemAuth(before), first) << "a context prepared before keeps the old token";
  cancel();
  task.Join();
  keys->Close(ctx_);  // after the daemon ended: nothing happens
}

TEST_F(KeyServiceTest, SixtyFourDigitJoinKeyJoins) {
  auto pki = p2p::client::testing::TestPki::Create(std::string(64, 'c'));
  ASSERT_TRUE(pki) << pki.error().message();
  pki_ = *pki;
  StartTracker();
  auto keys = NewKeys(Builder());
  commons::Channel<int> joined(1);
  auto [ctx, cancel] = commons::WithCancel(ctx_);
  DaemonTask task(keys, ctx, joined);
  auto got = joined.Recv(commons::WithTimeout(ctx_, 10s).first);
  EXPECT_TRUE(got) << got.error().message();
  cancel();
  task.Join();
  EXPECT_EQ(task.Panic(), "");
}

TEST_F(KeyServiceTest, CloseBeforeTheDaemonRanDoesNothing) {
  auto keys = NewKeys(Builder());
  keys->Close(ctx_);
  EXPECT_TRUE(Log().Lines().empty());
}

}  // namespace
}  // namespace p2p::client::key
