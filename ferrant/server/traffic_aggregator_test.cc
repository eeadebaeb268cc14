#include "ferrant/server/traffic_aggregator.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ferrant/log/log_testutil.h"
#include "ferrant/log/logger.h"
#include "ferrant/log/traffic.h"

namespace ferrant::server {
namespace {

using log::TrafficEvent;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;  // a bound for waits that end at once when nothing is broken

// The summed events the aggregator writes.
class Recorder {
 public:
  void Write(const TrafficEvent& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return events_.size() >= n; });
  }
  std::vector<TrafficEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TrafficEvent> events_;
};

TrafficEvent Event(std::string action, std::string peer, std::string path, int64_t bytes) {
  return TrafficEvent{commons::Context::Background(), std::move(action), std::move(peer),
                      std::move(path), bytes};
}

class TrafficAggregatorTest : public ::testing::Test {
 protected:
  ~TrafficAggregatorTest() override {
    if (listener_) {
      (void)listener_->Stop(commons::Context::Background());
      (void)listener_->WaitStopped(commons::Context::Background());
    }
  }

  // Writer tasks run inline in the aggregator, so every wait below is on an observable effect.
  void Start(TrafficAggregatorSettings settings = {}) {
    TrafficListenerOptions options;
    options.ticker = [this](commons::Duration period) {
      period_ = period;
      return NewChannelTicker(ticks_);
    };
    options.write = [this](const TrafficEvent& e) { recorder_.Write(e); };
    options.spawn = [](std::function<void()> task) { task(); };
    listener_ = startTrafficListener(settings, std::move(options));
  }
  void Send(const TrafficEvent& e) {
    ASSERT_TRUE(log::SendTraffic(commons::Context::Background(), e));
  }
  void Tick() { ASSERT_TRUE(ticks_.TrySend(commons::Clock::now()).has_value()); }
  void StopAndWait() {
    ASSERT_TRUE(listener_->Stop(commons::Context::Background()));
    ASSERT_TRUE(listener_->WaitStopped(commons::Context::Background()));
  }

  log::testutil::ProductHome home_;
  TickChannel ticks_{1};
  commons::Duration period_{};
  Recorder recorder_;
  TrafficListenerPtr listener_;
};

TEST_F(TrafficAggregatorTest, OneKeyInOnePeriodGivesOneSummedLine) {
  Start();
  int64_t sum = 0;
  for (int i = 1; i <= 500; ++i) {
    Send(Event("UPLOAD", "10.1.2.3", "libs/x.jar", i));
    sum += i;
  }
  ASSERT_TRUE(listener_->WaitEventsTaken(500, kWait));
  Tick();
  ASSERT_TRUE(recorder_.WaitFor(1));
  StopAndWait();
  const auto events = recorder_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "UPLOAD");
  EXPECT_EQ(events[0].RemotePeerIp, "10.1.2.3");
  EXPECT_EQ(events[0].Path, "libs/x.jar");
  EXPECT_EQ(events[0].BytesTransferred, sum);
}

TEST_F(TrafficAggregatorTest, ActionPeerAndPathEachMakeTheirOwnLine) {
  Start();
  Send(Event("UPLOAD", "p", "a/x", 1));
  Send(Event("DOWNLOAD", "p", "a/x", 2));
  Send(Event("UPLOAD", "q", "a/x", 4));
  Send(Event("UPLOAD", "p", "a/y", 8));
  Send(Event("UPLOAD", "p", "a/x", 16));
  ASSERT_TRUE(listener_->WaitEventsTaken(5, kWait));
  Tick();
  ASSERT_TRUE(recorder_.WaitFor(4));
  StopAndWait();
  std::map<std::string, int64_t> sums;
  for (const auto& e : recorder_.Events())
    sums[e.Action + " " + e.RemotePeerIp + " " + e.Path] += e.BytesTransferred;
  const std::map<std::string, int64_t> want = {
      {"UPLOAD p a/x", 17}, {"DOWNLOAD p a/x", 2}, {"UPLOAD q a/x", 4}, {"UPLOAD p a/y", 8}};
  EXPECT_EQ(sums, want);
  EXPECT_EQ(recorder_.Events().size(), 4u);
}

TEST_F(TrafficAggregatorTest, EventsStraddlingATickGiveOneLinePerPeriod) {
  Start();
  for (int i = 0; i < 3; ++i) Send(Event("UPLOAD", "p", "a/x", 10));
  ASSERT_TRUE(listener_->WaitEventsTaken(3, kWait));
  Tick();
  ASSERT_TRUE(recorder_.WaitFor(1));
  for (int i = 0; i < 2; ++i) Send(Event("UPLOAD", "p", "a/x", 1));
  ASSERT_TRUE(listener_->WaitEventsTaken(5, kWait));
  Tick();
  ASSERT_TRUE(recorder_.WaitFor(2));
  StopAndWait();
  const auto events = recorder_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].BytesTransferred, 30);
  EXPECT_EQ(events[1].BytesTransferred, 2);
}

TEST_F(TrafficAggregatorTest, AnEmptyPeriodWritesNothing) {
  Start();
  Tick();
  StopAndWait();
  EXPECT_TRUE(recorder_.Events().empty());
}

TEST_F(TrafficAggregatorTest, StopWritesEveryQueuedEventAndLaterOnesAreDropped) {
  Start();
  for (int i = 0; i < 20; ++i) Send(Event("UPLOAD", "p", "repo/f" + std::to_string(i), 1));
  StopAndWait();
  EXPECT_EQ(recorder_.Events().size(), 20u);

  // After the stop the queue is closed: a put returns at once and the event is lost.
  EXPECT_FALSE(log::SendTraffic(commons::Context::Background(), Event("UPLOAD", "p", "repo/g", 1)));
  EXPECT_EQ(recorder_.Events().size(), 20u);
  EXPECT_TRUE(listener_->Stop(commons::Context::Background()));  // a second stop returns at once
}

TEST_F(TrafficAggregatorTest, PeriodComesFromTheSettings) {
  Start({.EventsChannelSize = 2, .IntervalSecs = 60});
  StopAndWait();
  EXPECT_EQ(period_, 60s);
}

TEST_F(TrafficAggregatorTest, ValuesBelowOneCountAsOne) {
  Start({.EventsChannelSize = 0, .IntervalSecs = 0});
  Send(Event("UPLOAD", "p", "a/x", 1));
  StopAndWait();
  EXPECT_EQ(period_, 1s);
  EXPECT_EQ(recorder_.Events().size(), 1u);
}

// The default writer tasks: a fault ends only its own period's task.
TEST_F(TrafficAggregatorTest, AFaultInAWriterTaskLosesOnlyThatPeriod) {
  TrafficListenerOptions options;
  options.ticker = [this](commons::Duration) { return NewChannelTicker(ticks_); };
  options.write = [this](const TrafficEvent& e) {
    if (e.BytesTransferred == 1) throw std::runtime_error("disk gone");
    recorder_.Write(e);
  };
  auto console = std::make_shared<log::testutil::CaptureOutput>();
  log::SetServiceLogger(
      log::NewFileLogger(log::InfoLevel, home_.LogPath("ferrant-service.log"), {console, {}}));
  listener_ = startTrafficListener({}, std::move(options));
  Send(Event("UPLOAD", "p", "a/x", 1));
  ASSERT_TRUE(listener_->WaitEventsTaken(1, kWait));
  Tick();
  Send(Event("UPLOAD", "p", "a/x", 2));
  ASSERT_TRUE(listener_->WaitEventsTaken(2, kWait));
  StopAndWait();  // the last aggregate is written in the aggregator's own task
  ASSERT_TRUE(console->WaitFor("Recovered from: disk gone\n", kWait)) << console->Text();
  // The fault with the stack it unwound, on one line, then the error line.
  const std::string text = console->Text();
  const size_t fault = text.find("- disk gone: ");
  ASSERT_NE(fault, std::string::npos) << text;
  const size_t stack = fault + std::string("- disk gone: ").size();
  EXPECT_GT(text.find('\n', stack), stack + 20) << "no stack: " << text;
  EXPECT_LT(fault, text.find("- Recovered from: disk gone")) << text;
  EXPECT_NE(text.find("[ERROR] "), std::string::npos) << text;
  const auto events = recorder_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].BytesTransferred, 2);
}

TEST_F(TrafficAggregatorTest, WritesTrafficLinesThroughTheTrafficLog) {
  log::InitLogger("ferrant", "tvmove", home_.home(), "info", {});
  TrafficListenerOptions options;
  options.ticker = [this](commons::Duration) { return NewChannelTicker(ticks_); };
  listener_ = startTrafficListener({}, std::move(options));
  Send(Event("UPLOAD", "", "libs/org/x.jar", 1048000));
  Send(Event("UPLOAD", "", "libs/org/x.jar", 576));
  StopAndWait();
  const std::string text = log::testutil::ReadFile(home_.LogPath("ferrant-traffic.log"));
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(^\d{14}\|\|UPLOAD\|unknown\|libs:org/x\.jar\|1048576\n$)")))
      << text;
}

TEST(TickerTest, TicksUntilStopped) {
  TickerPtr ticker = NewTicker(1ms);
  auto [ctx, cancel] = commons::WithTimeout(commons::Context::Background(), kWait);
  EXPECT_TRUE(ticker->C().Recv(ctx).has_value());
  EXPECT_TRUE(ticker->C().Recv(ctx).has_value());
  ticker->Stop();
  cancel();
}

}  // namespace
}  // namespace ferrant::server
