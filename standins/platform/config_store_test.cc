// The configuration store and the stream fan-out without gRPC: compare-and-set under contention,
// commit order on every stream, and how a stream drains and ends. Also built with
// ThreadSanitizer.
#include "standins/platform/config_store.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "standins/platform/queued_stream.h"

namespace standins::platform {
namespace {

// A stream whose sends complete later, on a thread of its own (as a network's would) or when the
// test says so.
class FakeStream final : public QueuedStream<ConfigEvent> {
 public:
  explicit FakeStream(bool auto_complete) : auto_complete_(auto_complete) {
    if (auto_complete_) consumer_ = std::thread([this] { Consume(); });
  }
  ~FakeStream() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (consumer_.joinable()) consumer_.join();
  }

  // Completes the send under way (manual streams).
  void CompleteOne(bool ok = true) {
    {
      std::unique_lock lock(mu_);
      ASSERT_TRUE(in_flight_) << "no send under way";
      in_flight_ = false;
    }
    SendDone(ok);
  }

  // Waits until `n` events were sent or the stream finished; false after a minute.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1),
                        [&] { return sent_.size() >= n || finished_.has_value(); });
  }

  std::vector<ConfigEvent> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::optional<StreamEnd> Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 protected:
  void StartSend(const ConfigEvent& event) override {
    {
      std::lock_guard lock(mu_);
      EXPECT_FALSE(in_flight_) << "two sends at once";
      EXPECT_FALSE(finished_) << "a send after the finish";
      in_flight_ = true;
      sent_.push_back(event);
    }
    cv_.notify_all();
  }
  void StartFinish(const StreamEnd& end) override {
    {
      std::lock_guard lock(mu_);
      EXPECT_FALSE(in_flight_) << "finish with a send under way";
      EXPECT_FALSE(finished_) << "finished twice";
      finished_ = end;
    }
    cv_.notify_all();
  }

 private:
  void Consume() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      cv_.wait(lock, [&] { return stop_ || in_flight_; });
      if (stop_) return;
      in_flight_ = false;
      lock.unlock();
      std::this_thread::yield();  // a slow reader
      SendDone(true);
      lock.lock();
    }
  }

  const bool auto_complete_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool in_flight_ = false;
  bool stop_ = false;
  std::vector<ConfigEvent> sent_;
  std::optional<StreamEnd> finished_;
  std::thread consumer_;
};

ConfigRecord Record(std::string key, int64_t revision, std::string config = "{}") {
  return ConfigRecord{.key = std::move(key), .config = std::move(config), .revision = revision};
}

TEST(ConfigStoreTest, ContendedWritesHaveOneWinnerPerRoundAndReachEveryStreamInOrder) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 100;
  ConfigHub hub;
  ConfigStore store(hub);
  std::vector<std::unique_ptr<FakeStream>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<FakeStream>(/*auto_complete=*/true));
    hub.Subscribe(streams.back().get());
  }

  std::vector<std::atomic<int>> winners(kRounds + 1);
  std::barrier round(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 1; r <= kRounds; ++r) {
        round.arrive_and_wait();
        auto st = store.Set(Record("leader_tracker", r, "{\"node\":" + std::to_string(w) + "}"));
        if (st) {
          winners[r]++;
        } else {
          EXPECT_EQ(st.error().code(), commons::Code::kFailedPrecondition);
        }
        round.arrive_and_wait();
      }
    });
  }
  for (auto& t : writers) t.join();

  for (int r = 1; r <= kRounds; ++r) EXPECT_EQ(winners[r].load(), 1) << "round " << r;
  EXPECT_EQ(store.Get("leader_tracker").revision, kRounds);
  for (auto& s : streams) {
    ASSERT_TRUE(s->WaitFor(kRounds));
    auto sent = s->Sent();
    ASSERT_EQ(sent.size(), static_cast<size_t>(kRounds));
    for (int r = 1; r <= kRounds; ++r) {
      ASSERT_EQ(sent[r - 1].type, ConfigEvent::kUpdate);
      EXPECT_EQ(sent[r - 1].record->revision, r);
    }
    hub.Unsubscribe(s.get());
  }
}

TEST(ConfigStoreTest, OnlyAcceptedWritesAndAnnouncementsReachTheStream) {
  ConfigHub hub;
  ConfigStore store(hub);
  FakeStream stream(/*auto_complete=*/true);
  hub.Subscribe(&stream);

  EXPECT_EQ(store.Get("p2p_join_key").revision, 0);
  EXPECT_EQ(store.Get("p2p_join_key").config, "");
  ASSERT_TRUE(store.Set(Record("p2p_join_key", 1, "{\"key\":\"a\"}")));
  for (int64_t revision : {1, 3, 0, -1}) {
    auto st = store.Set(Record("p2p_join_key", revision, "{\"key\":\"b\"}"));
    ASSERT_FALSE(st) << revision;
    EXPECT_EQ(st.error().message(),
              "revision " + std::to_string(revision) +
                  " of \"p2p_join_key\" does not follow the stored revision 1");
  }
  EXPECT_EQ(store.Get("p2p_join_key").config, "{\"key\":\"a\"}");
  // A record seeded at the last revision there is takes no further write.
  store.Seed(Record("full", INT64_MAX), /*with_event=*/false);
  EXPECT_FALSE(store.Set(Record("full", INT64_MIN)));
  store.Seed(Record("p2p-traffic", 7), /*with_event=*/false);
  store.Seed(Record("p2p_client_config", 4), /*with_event=*/true);
  store.Announce(ConfigEvent::kFullInvalidation);
  EXPECT_TRUE(store.Set(Record("p2p-traffic", 8)));

  ASSERT_TRUE(stream.WaitFor(4));
  auto sent = stream.Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].record->key, "p2p_join_key");
  EXPECT_EQ(sent[1].record->key, "p2p_client_config");
  EXPECT_EQ(sent[1].record->revision, 4);
  EXPECT_EQ(sent[2].type, ConfigEvent::kFullInvalidation);
  EXPECT_FALSE(sent[2].record.has_value());
  EXPECT_EQ(sent[3].record->revision, 8);
  hub.Unsubscribe(&stream);
}

TEST(QueuedStreamTest, EndSendsWhatWasQueuedFirstAndCancelDropsIt) {
  struct Case {
    const char* name;
    bool cancel;  // the client goes instead of an End from the control API
    size_t sent;
    int code;
  };
  const Case cases[] = {
      {"end", false, 3, 14},
      {"cancel", true, 1, kCodeCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigHub hub;
    ConfigStore store(hub);
    FakeStream stream(/*auto_complete=*/false);
    hub.Subscribe(&stream);
    for (int r = 1; r <= 3; ++r) ASSERT_TRUE(store.Set(Record("k", r)));
    if (c.cancel) {
      stream.Cancelled();
    } else {
      hub.End(StreamEnd{14, "going away"});
    }
    ASSERT_TRUE(store.Set(Record("k", 4)));  // after the end: never sent
    while (!stream.Finished()) stream.CompleteOne();
    EXPECT_EQ(stream.Sent().size(), c.sent);
    EXPECT_EQ(stream.Finished()->code, c.code);
    hub.Unsubscribe(&stream);
  }
}

TEST(QueuedStreamTest, AFailedSendFinishesTheStream) {
  ConfigHub hub;
  ConfigStore store(hub);
  FakeStream stream(/*auto_complete=*/false);
  hub.Subscribe(&stream);
  ASSERT_TRUE(store.Set(Record("k", 1)));
  ASSERT_TRUE(store.Set(Record("k", 2)));
  stream.CompleteOne(/*ok=*/false);
  ASSERT_TRUE(stream.Finished());
  EXPECT_EQ(stream.Finished()->code, kCodeCancelled);
  EXPECT_EQ(stream.Sent().size(), 1u);
  hub.Unsubscribe(&stream);
}

}  // namespace
}  // namespace standins::platform
