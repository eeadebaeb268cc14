#include "p2p/client/peer/download/results_proxy.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "commons/base/format.h"

namespace p2p::client::peer::download {
namespace {

using commons::Clock;

// One batch, owned by its relay task.
struct RelayBatch {
  commons::Context ctx;
  std::vector<PeerInfo> peers;
  int64_t atWork = 0;
  int64_t pieces = 0;
  bool endedEarly = false;
  Clock::time_point start;
  int64_t needed = 0;
  RefreshPeersFunc refresh;
  TriggerDownloadFromPeerFunc trigger;
  commons::CancelFunc cancelBatch;
  EventQueue in;
  EventQueue out;
};

class DownloadResultsProxyImpl final : public DownloadResultsProxy {
 public:
  DownloadResultsProxyImpl(config::ServicePtr configService, commons::log::LoggerPtr logger)
      : configService_(std::move(configService)), logger_(std::move(logger)) {}

  ~DownloadResultsProxyImpl() override {
    std::lock_guard lock(mu_);
    for (Task& t : tasks_) t.thread.join();
  }

  EventQueue DownloadRequestWithRefreshPeers(const commons::Context& ctx,
                                             const std::vector<PeerInfo>& peers, int64_t needed,
                                             RefreshPeersFunc refresh,
                                             TriggerDownloadFromPeerFunc trigger,
                                             commons::CancelFunc cancelBatch,
                                             EventQueue events) override {
    auto config = configService_->GetConfig();
    const int64_t capacity =
        config->GetNumberOfDownloadFromPeerWorkers() * config->GetMaximumPeersToServe();
    auto batch = std::make_unique<RelayBatch>(RelayBatch{
        .ctx = ctx,
        .peers = peers,
        .atWork = static_cast<int64_t>(peers.size()),
        .start = Clock::now(),
        .needed = needed,
        .refresh = std::move(refresh),
        .trigger = std::move(trigger),
        .cancelBatch = std::move(cancelBatch),
        .in = EventQueue(static_cast<size_t>(std::max<int64_t>(capacity, 1))),
        .out = std::move(events),
    });
    EventQueue in = batch->in;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    ReapLocked();
    tasks_.push_back(Task{done, std::thread([this, done, b = std::move(batch)] {
                            RunGuarded(*b);
                            done->store(true);
                          })});
    return in;
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };

  // Joins the tasks of batches that have ended.
  void ReapLocked() {
    auto ended = std::partition(tasks_.begin(), tasks_.end(), [](const Task& t) { return !*t.done; });
    for (auto it = ended; it != tasks_.end(); ++it) it->thread.join();
    tasks_.erase(ended, tasks_.end());
  }

  void RunGuarded(RelayBatch& b) {
    try {
      Run(b);
    } catch (const std::exception& e) {
      // A fault of a refresh or trigger function ends this batch, not the process; the splicer
      // still needs the batch's end.
      logger_->Errorfc(b.ctx, "Recovered from: %s", e.what());
      SendFinishBatch(b);
    }
  }

  void Run(RelayBatch& b) {
    while (b.atWork > 0) {
      if (b.ctx.Done()) return EndOnContext(b);
      auto got = b.in.Recv(b.ctx);
      if (!got) {
        if (b.ctx.Done()) return EndOnContext(b);
        break;  // closed by someone else: nothing more can arrive
      }
      DownloadEvent event = std::move(*got);
      if (IsPeerFinalEvent(event)) {
        --b.atWork;
      } else if (std::holds_alternative<PieceEvent>(event)) {
        ++b.pieces;
        if (!b.endedEarly) RefreshIfNeeded(b);
      }
      if (!b.endedEarly) FinishIfNeeded(b);
      if (auto sent = b.out.Send(b.ctx, std::move(event)); !sent) {
        // Closed: the engine has stopped reading, so there is nobody to tell.
        if (sent.error().Is(commons::kinds::kChannelClosed)) return;
        return EndOnContext(b);
      }
    }
    logger_->Debugfc(b.ctx, "Finished download batch. Downloaded %d events from %d peers",
                     b.pieces, b.peers.size());
    SendFinishBatch(b);
    b.in.Close();
  }

  // The input queue stays open: senders give up on the same context.
  void EndOnContext(RelayBatch& b) {
    logger_->Debugfc(b.ctx, "Context is canceled. Finishing batch prematurely");
    SendFinishBatch(b);
  }

  // Sent whatever the download context says; wakes with an error, dropped, when the engine
  // closes the event queue.
  void SendFinishBatch(RelayBatch& b) {
    (void)b.out.Send(commons::Context::Background(), FinishBatchEvent{});
  }

  int64_t Factor() const { return configService_->GetConfig()->GetDownloadsToRecalculateFactor(); }

  void RefreshIfNeeded(RelayBatch& b) {
    const int64_t d = b.pieces;
    const int64_t a = b.atWork;
    const int64_t p = static_cast<int64_t>(b.peers.size());
    const int64_t f = Factor();
    if (d % 10 == 0) {
      logger_->Debugfc(
          b.ctx,
          "Aggregated %d pieces from %d/%d peers. Pieces in queue %d/%d. Time processing batch %v",
          d, p - a, p, b.in.Size(), b.in.Capacity(), Clock::now() - b.start);
    }
    if (d <= 0 || a <= 0 || f <= 0 || d % (a * f) != 0) return;
    logger_->Debugfc(b.ctx,
                     "Refreshing peers from tracker. In current batch - finished downloading %d "
                     "events. peers left %d/%d. Pieces in queue %d/%d",
                     d, a, p, b.in.Size(), b.in.Capacity());
    CallRefreshPeersAndDownloadFromRefreshedPeers(b);
  }

  void CallRefreshPeersAndDownloadFromRefreshedPeers(RelayBatch& b) {
    const Clock::time_point started = Clock::now();
    auto more = b.refresh ? b.refresh(b.ctx)
                          : commons::Result<std::vector<PeerInfo>>(std::vector<PeerInfo>{});
    if (!more) {
      logger_->Infofc(b.ctx,
                      "Received an error when refreshing peers from tracker. Skipping current "
                      "refresh (error: %s)",
                      more.error().message());
      return;
    }
    std::vector<PeerInfo> fresh;
    for (const PeerInfo& peer : *more) {
      if (PeerExists(b.peers, peer) || PeerExists(fresh, peer)) continue;
      if (b.trigger) b.trigger(peer, {}, b.in);
      fresh.push_back(peer);
    }
    logger_->Debugfc(b.ctx,
                     "Refreshed peers from tracker in %v and found %d new peers to download from. "
                     "Pieces in queue %d/%d",
                     Clock::now() - started, fresh.size(), b.in.Size(), b.in.Capacity());
    b.atWork += static_cast<int64_t>(fresh.size());
    for (PeerInfo& peer : fresh) b.peers.push_back(std::move(peer));
  }

  static bool PeerExists(const std::vector<PeerInfo>& peers, const PeerInfo& peer) {
    return std::any_of(peers.begin(), peers.end(),
                       [&](const PeerInfo& p) { return p.client_url() == peer.client_url(); });
  }

  void FinishIfNeeded(RelayBatch& b) {
    const int64_t d = b.pieces;
    const int64_t a = b.atWork;
    const int64_t p = static_cast<int64_t>(b.peers.size());
    const int64_t f = Factor();
    if (f <= 0) return;
    if (a <= p / 2 && a <= d / f && a <= (b.needed - d) / f) {
      logger_->Debugfc(b.ctx,
                       "Finishing batch - recalculating downloads. Downloaded %d events from %d/%d "
                       "peers. Left to download %d",
                       d, p - a, p, b.needed - d);
      if (b.cancelBatch) b.cancelBatch();
      b.endedEarly = true;
    }
  }

  const config::ServicePtr configService_;
  const commons::log::LoggerPtr logger_;
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace

DownloadResultsProxyPtr NewDownloadResultsProxy(const commons::Context&,
                                                config::ServicePtr configService,
                                                const common::LoggerBearer& bearer) {
  return std::make_unique<DownloadResultsProxyImpl>(std::move(configService),
                                                    bearer.GetLogger("downloads_results"));
}

}  // namespace p2p::client::peer::download
