#include "p2p/client/peer/download/results_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"

namespace p2p::client::peer::download {
namespace {

using commons::log::Level;
using namespace std::chrono_literals;

PeerInfo RelayPeer(const std::string& url) {
  PeerInfo peer;
  peer.set_client_url(url);
  peer.set_peer_id("id-" + url);
  peer.set_bitfield("\xff");
  return peer;
}

std::vector<PeerInfo> RelayPeers(int n) {
  std::vector<PeerInfo> peers;
  for (int i = 0; i < n; ++i) peers.push_back(RelayPeer("peer-" + std::to_string(i) + ":8088"));
  return peers;
}

PieceEvent RelayPiece(int64_t n) {
  PieceEvent event;
  event.PieceNumber = n;
  return event;
}

// One relay and one batch; the test plays the workers (it sends into the input queue) and the
// splicer (it reads the event queue). The fakes record what the relay asked for and when, counted
// in the events the test has sent so far.
class RelayTest : public ::testing::Test {
 protected:
  void Start(int peers, int64_t needed, int64_t factor = 5, size_t eventCapacity = 1000,
             int64_t workers = 0, int64_t perPeer = 0) {
    auto config = config::ClientConfigBuilder()
                      .NumberOfDownloadToRecalculate(factor)
                      .NumberOfDownloadFromPeerWorkers(workers)
                      .MaximumPeersToServe(perPeer)
                      .Build();
    relay_ = NewDownloadResultsProxy(commons::Context::Background(),
                                     config::NewService(bearer_, config), bearer_);
    events_ = EventQueue(eventCapacity);
    auto [ctx, cancel] = commons::WithCancel(commons::Context::Background());
    ctx_ = ctx;
    cancelDownload_ = cancel;
    in_ = relay_->DownloadRequestWithRefreshPeers(
        ctx_, RelayPeers(peers), needed,
        [this](const commons::Context&) -> commons::Result<std::vector<PeerInfo>> {
          refreshedAt_.push_back(sent_.load());
          return refreshAnswer_;
        },
        [this](const PeerInfo& peer, std::vector<int64_t> pieces, EventQueue in) {
          std::lock_guard lock(mu_);
          triggered_.push_back(peer.client_url());
          EXPECT_TRUE(pieces.empty());
          // A peer without pieces: its task sends one FinishEvent.
          workers_.emplace_back([in, ctx = ctx_] { (void)in.Send(ctx, FinishEvent{}); });
        },
        [this] { cancelledAt_.push_back(sent_.load()); }, events_);
  }

  void TearDown() override {
    cancelDownload_();
    events_.Close();
    relay_.reset();  // waits for the relay task
    std::lock_guard lock(mu_);
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

  // Sends one event and waits until the relay has forwarded it (or another event).
  DownloadEvent Step(DownloadEvent event) {
    ++sent_;
    EXPECT_TRUE(in_.Send(ctx_, std::move(event)));
    return Next();
  }
  DownloadEvent Next() {
    auto [ctx, cancel] = commons::WithTimeout(commons::Context::Background(), 20s);
    auto got = events_.Recv(ctx);
    cancel();
    if (!got) {
      ADD_FAILURE() << "no event: " << got.error().message();
      return FinishBatchEvent{};
    }
    return std::move(*got);
  }
  // Reads until the FinishBatchEvent; the number of peer final events before it.
  int DrainToFinishBatch() {
    int finals = 0;
    for (;;) {
      DownloadEvent event = Next();
      if (std::holds_alternative<FinishBatchEvent>(event)) return finals;
      finals += IsPeerFinalEvent(event);
    }
  }
  std::vector<std::string> Debug(std::string_view part) {
    return bearer_.logger->Find(Level::kDebug, part);
  }

  config::testutil::RecordingBearer bearer_;
  DownloadResultsProxyPtr relay_;
  EventQueue events_;
  EventQueue in_;
  commons::Context ctx_ = commons::Context::Background();
  commons::CancelFunc cancelDownload_ = [] {};
  std::atomic<int64_t> sent_{0};
  // Touched by the relay task only while the test waits for it.
  std::vector<int64_t> refreshedAt_;
  std::vector<int64_t> cancelledAt_;
  commons::Result<std::vector<PeerInfo>> refreshAnswer_ = std::vector<PeerInfo>{};
  std::mutex mu_;
  std::vector<std::string> triggered_;
  std::vector<std::thread> workers_;
};

TEST_F(RelayTest, RefreshesEveryPeersAtWorkTimesFactorPieces) {
  Start(10, 60);  // few pieces left: the batch does not end early
  for (int i = 1; i <= 50; ++i) Step(RelayPiece(i));
  EXPECT_EQ(refreshedAt_, (std::vector<int64_t>{50}));
  for (int i = 0; i < 6; ++i) Step(FinishEvent{});  // 4 peers at work: every 20 pieces
  for (int i = 51; i <= 60; ++i) Step(RelayPiece(i));
  EXPECT_EQ(refreshedAt_, (std::vector<int64_t>{50, 66}));
  EXPECT_TRUE(cancelledAt_.empty());
  for (int i = 0; i < 4; ++i) Step(FinishEvent{});
  EXPECT_EQ(DrainToFinishBatch(), 0);
  EXPECT_EQ(Debug("Refreshing peers from tracker. In current batch - finished downloading 60 "
                  "events. peers left 4/10. Pieces in queue 0/200"),
            std::vector<std::string>{"Refreshing peers from tracker. In current batch - finished "
                                     "downloading 60 events. peers left 4/10. Pieces in queue 0/200"});
  EXPECT_EQ(Debug("Finished download batch. Downloaded 60 events from 10 peers").size(), 1u);
  EXPECT_EQ(Debug("Aggregated ").size(), 6u);
}

TEST_F(RelayTest, ARefreshAddsOnlyNewPeersAndTheyFinishAtOnce) {
  refreshAnswer_ = std::vector<PeerInfo>{RelayPeer("peer-3:8088"), RelayPeer("new:8088")};
  Start(10, 60);
  for (int i = 1; i < 50; ++i) Step(RelayPiece(i));
  EXPECT_TRUE(triggered_.empty());
  ++sent_;
  ASSERT_TRUE(in_.Send(ctx_, RelayPiece(50)));
  // The 50th piece, then the new peer's FinishEvent.
  EXPECT_TRUE(std::holds_alternative<PieceEvent>(Next()));
  EXPECT_TRUE(std::holds_alternative<FinishEvent>(Next()));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(triggered_, std::vector<std::string>{"new:8088"});
  }
  // The new peer counts among the peers at work until its FinishEvent: 10 more end the batch.
  for (int i = 0; i < 9; ++i) Step(FinishEvent{});
  ++sent_;
  ASSERT_TRUE(in_.Send(ctx_, ErrorEvent{commons::Error(commons::kinds::kUnknown, "x"), "p", false}));
  EXPECT_EQ(DrainToFinishBatch(), 1);
  EXPECT_EQ(Debug("Refreshed peers from tracker in ").size(), 1u);
  EXPECT_NE(Debug("Refreshed peers from tracker in ")[0].find(
                "found 1 new peers to download from. Pieces in queue"),
            std::string::npos);
  EXPECT_EQ(Debug("Finished download batch. Downloaded 50 events from 11 peers").size(), 1u);
}

TEST_F(RelayTest, ARefreshErrorIsLoggedAndChangesNoCount) {
  refreshAnswer_ = commons::Unexpected(commons::Error(commons::kinds::kDeadlineExceeded, "slow"));
  Start(10, 60);
  for (int i = 1; i <= 50; ++i) Step(RelayPiece(i));
  EXPECT_EQ(refreshedAt_.size(), 1u);
  EXPECT_EQ(bearer_.logger->Find(Level::kInfo,
                                 "Received an error when refreshing peers from tracker. Skipping "
                                 "current refresh (error: slow)")
                .size(),
            1u);
  for (int i = 0; i < 9; ++i) Step(FinishEvent{});
  ++sent_;
  ASSERT_TRUE(in_.Send(ctx_, CanceledEvent{"download context is done"}));
  EXPECT_EQ(DrainToFinishBatch(), 1);  // the tenth final event ends it
  EXPECT_EQ(Debug("Finished download batch. Downloaded 50 events from 10 peers").size(), 1u);
}

TEST_F(RelayTest, EndsEarlyOnceHalfThePeersAreDoneWithWorkDoneAndLeft) {
  // In events sent: 5 final events, 35 pieces, 5 final events.
  struct Case {
    int64_t needed;
    std::vector<int64_t> cancelledAt;
  };
  const Case cases[] = {
      {200, {30}},  // at the 25th piece: A = 5 <= 10 / 2, 25 / 5 and 175 / 5
      // Never 25 pieces left; the check holds again once one peer is left with 5 pieces to go.
      {40, {44}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needed);
    Start(10, c.needed);
    for (int i = 0; i < 5; ++i) Step(FinishEvent{});
    for (int i = 1; i <= 35; ++i) Step(RelayPiece(i));
    for (int i = 0; i < 5; ++i) Step(FinishEvent{});
    EXPECT_EQ(DrainToFinishBatch(), 0);
    EXPECT_EQ(cancelledAt_, c.cancelledAt);  // once: the checks stop after an early end
    if (c.needed == 200) {
      EXPECT_EQ(Debug("Finishing batch - recalculating downloads. Downloaded 25 events from 5/10 "
                      "peers. Left to download 175")
                    .size(),
                1u);
    }
    TearDown();
    bearer_.logger->Clear();
    cancelledAt_.clear();
    refreshedAt_.clear();
    sent_ = 0;
  }
}

TEST_F(RelayTest, ANormalEndClosesTheInputQueueAfterOneFinishBatchEvent) {
  Start(2, 10);
  Step(MetaPropertiesEvent{{1, 2}, 0, true, "peer-0"});
  Step(FinishEvent{});
  ++sent_;
  ASSERT_TRUE(in_.Send(ctx_, FinishEvent{}));
  EXPECT_TRUE(std::holds_alternative<FinishEvent>(Next()));
  EXPECT_TRUE(std::holds_alternative<FinishBatchEvent>(Next()));
  relay_.reset();
  EXPECT_FALSE(events_.TryRecv().has_value());
  auto late = in_.Send(ctx_, FinishEvent{});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(commons::kinds::kChannelClosed));
}

// With no peer nothing can arrive: the batch ends at once instead of waiting for its context.
TEST_F(RelayTest, ABatchWithoutPeersEndsAtOnce) {
  Start(0, 10);
  EXPECT_TRUE(std::holds_alternative<FinishBatchEvent>(Next()));
  relay_.reset();
  EXPECT_FALSE(events_.TryRecv().has_value());
  EXPECT_FALSE(in_.Send(ctx_, FinishEvent{}));
}

TEST_F(RelayTest, AContextEndGivesOneFinishBatchEventAndSendersGiveUp) {
  Start(3, 100, 5, 1000, /*workers=*/1, /*perPeer=*/2);  // an input queue of 2
  Step(RelayPiece(1));
  cancelDownload_();
  EXPECT_TRUE(std::holds_alternative<FinishBatchEvent>(Next()));
  EXPECT_EQ(Debug("Context is canceled. Finishing batch prematurely").size(), 1u);
  relay_.reset();
  EXPECT_FALSE(events_.TryRecv().has_value());
  // The input queue stays open, and a worker that keeps sending under the ended context stops
  // once it is full.
  std::thread worker([in = in_, ctx = ctx_] {
    for (int i = 0;; ++i) {
      auto sent = in.Send(ctx, RelayPiece(i));
      if (!sent) {
        EXPECT_FALSE(sent.error().Is(commons::kinds::kChannelClosed));
        return;
      }
    }
  });
  worker.join();
  EXPECT_EQ(in_.Size(), 2u);
}

// The engine stops reading and closes the event queue while the relay waits on it, forwarding
// (the batch still runs) or sending its FinishBatchEvent (the context has ended).
TEST_F(RelayTest, ARelayBlockedOnAFullEventQueueEndsWhenItIsClosed) {
  for (bool contextEnded : {false, true}) {
    SCOPED_TRACE(contextEnded);
    Start(3, 100, 5, /*eventCapacity=*/1);
    ASSERT_TRUE(in_.Send(ctx_, RelayPiece(1)));  // fills the event queue
    ASSERT_TRUE(in_.Send(ctx_, RelayPiece(2)));  // waits to be forwarded
    while (in_.Size() > 0) std::this_thread::sleep_for(1ms);
    if (contextEnded) cancelDownload_();
    events_.Close();
    relay_.reset();  // returns once the relay task has ended
    auto first = events_.TryRecv();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_TRUE(std::holds_alternative<PieceEvent>(**first));
    TearDown();
  }
}

}  // namespace
}  // namespace p2p::client::peer::download
