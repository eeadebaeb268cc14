#include "p2p/client/peer/download/peer_workers.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "access/client/rpc/grpc_call.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "p2p/client/global/error_type/error_type.h"
#include "p2p/client/peer/download/stall_watchdog.h"
#include "p2p/client/util/channel_cache.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/pieces/piece_stream.h"
#include "p2p/common/protocols/file_provider.grpc.pb.h"
#include "p2p/common/rpc/status.h"

namespace p2p::client::peer::download {

namespace {

namespace pb = com::tarvos::p2p::v1::client;
using access_client::rpc::PrepareClientContext;
using common::pieces::PieceBuffer;
using SteadyClock = std::chrono::steady_clock;
using MetaMap = std::map<int64_t, Meta>;

commons::Duration Since(SteadyClock::time_point start) { return SteadyClock::now() - start; }

// The peer is to blame for a connection or metadata failure only when it answered UNKNOWN or
// UNAVAILABLE (an error without a code of its own counts as UNKNOWN).
commons::Error ConnectionFailure(const std::string& peerId, const commons::Error& err) {
  if (err.code() == commons::Code::kUnknown || err.code() == commons::Code::kUnavailable) {
    return error_type::CriticalPeerError(peerId, err);
  }
  return err;
}

commons::Error ContextWasCanceled() {
  return commons::Errorf(commons::kinds::kCancelled, "context was canceled");
}

const char* OutcomeKind(const std::optional<DownloadEvent>& event) {
  if (!event) return "<nil>";
  if (std::holds_alternative<ErrorEvent>(*event)) return "ErrorEvent";
  if (std::holds_alternative<CanceledEvent>(*event)) return "CanceledEvent";
  if (std::holds_alternative<FinishEvent>(*event)) return "FinishEvent";
  return "DownloadEvent";
}

std::string OutcomeText(const std::optional<DownloadEvent>& event) {
  if (!event) return "<nil>";
  if (const auto* e = std::get_if<ErrorEvent>(&*event)) {
    return commons::Sprintf("{Err:%+v PeerId:%s AllowFollowingEvents:%v}", e->Err, e->PeerId,
                            e->AllowFollowingEvents);
  }
  if (const auto* c = std::get_if<CanceledEvent>(&*event)) {
    return commons::Sprintf("{Reason:%s}", c->Reason);
  }
  return "{}";
}

// The download limiter as one call sees it: time spent waiting there is not a stall.
class PausingLimiter final : public common::throttle::RateLimiter {
 public:
  PausingLimiter(common::throttle::RateLimiter& inner, StallWatchdog::CallWatch& watch)
      : inner_(inner), watch_(watch) {}
  commons::Status Use(const commons::Context& ctx, int64_t permits) override {
    watch_.Pause();
    auto used = inner_.Use(ctx, permits);
    watch_.Resume();
    return used;
  }

 private:
  common::throttle::RateLimiter& inner_;
  StallWatchdog::CallWatch& watch_;
};

// A GetPiece reader that reports every message as progress and remembers whether the stream was
// finished, so that a stream given up early is cancelled and finished before it is dropped.
class WatchedReader final : public grpc::ClientReaderInterface<grpc::ByteBuffer> {
 public:
  WatchedReader(grpc::ClientReaderInterface<grpc::ByteBuffer>& inner,
                StallWatchdog::CallWatch& watch)
      : inner_(inner), watch_(watch) {}
  bool Read(grpc::ByteBuffer* msg) override {
    const bool got = inner_.Read(msg);
    watch_.Progress();
    return got;
  }
  grpc::Status Finish() override {
    finished_ = true;
    return inner_.Finish();
  }
  bool NextMessageSize(uint32_t* sz) override { return inner_.NextMessageSize(sz); }
  void WaitForInitialMetadata() override { inner_.WaitForInitialMetadata(); }
  bool finished() const { return finished_; }

 private:
  grpc::ClientReaderInterface<grpc::ByteBuffer>& inner_;
  StallWatchdog::CallWatch& watch_;
  bool finished_ = false;
};

// One connection to a peer and its piece-service clients.
struct PeerClient {
  explicit PeerClient(std::shared_ptr<grpc::Channel> ch)
      : channel(ch), stub(pb::ProviderResource::NewStub(ch)), raw(ch) {}
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::ProviderResource::Stub> stub;
  common::pieces::RawPieceStub raw;
};

// A pass's job queue: filled and closed before the first take; each number is taken once.
class JobQueue {
 public:
  explicit JobQueue(std::vector<int64_t> jobs) : jobs_(std::move(jobs)) {}
  std::optional<int64_t> Take() {
    const size_t at = next_.fetch_add(1, std::memory_order_relaxed);
    if (at >= jobs_.size()) return std::nullopt;
    return jobs_[at];
  }
  size_t Left() const {
    const size_t taken = next_.load(std::memory_order_relaxed);
    return taken >= jobs_.size() ? 0 : jobs_.size() - taken;
  }
  size_t Size() const { return jobs_.size(); }

 private:
  const std::vector<int64_t> jobs_;
  std::atomic<size_t> next_{0};
};

struct WorkerResult {
  int id = 0;
  std::optional<DownloadEvent> event;
};

class PeerWorkersImpl final : public PeerWorkers {
 public:
  PeerWorkersImpl(config::ServicePtr configService,
                  const certificate::ClientCertificateService& certificates,
                  common::throttle::RateLimiterPtr limiter, const common::LoggerBearer& bearer)
      : config_(std::move(configService)),
        certificates_(certificates),
        limiter_(std::move(limiter)),
        logger_(bearer.GetLogger("download")) {}

  TriggerDownloadFromPeerFunc NewTrigger(PeerBatch batch, PeerTasks& tasks) override {
    auto shared = std::make_shared<const PeerBatch>(std::move(batch));
    return [this, shared, &tasks](const PeerInfo& peer, std::vector<int64_t> pieces,
                                  EventQueue in) {
      if (pieces.empty()) {
        tasks.Spawn([shared, in] { (void)in.Send(shared->downloadCtx, FinishEvent{false, false}); });
        return;
      }
      if (shared->peersToDownload) {
        shared->peersToDownload->Record(peer.peer_id(), static_cast<int64_t>(pieces.size()));
      }
      tasks.Spawn([this, shared, peer, pieces = std::move(pieces), in]() mutable {
        try {
          DownloadPiecesFromPeerAndCloseClient(*shared, peer, std::move(pieces), in);
        } catch (...) {
          // The final event is the task's last step: without it the relay would wait for ever.
          (void)in.Send(shared->downloadCtx,
                        ErrorEvent{commons::ErrorFromCurrentException(), peer.peer_id()});
        }
      });
    };
  }

  void RecycleBuffer(PieceBuffer buffer) override {
    if (!buffer.allocated()) return;
    std::lock_guard lock(spareMu_);
    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
  }

  commons::Result<PieceBuffer> ReceivePieceFromStreaming(
      const commons::Context& ctx, const common::pieces::ReceiveIntoFunc& receive,
      PieceBuffer buffer) override {
    return Receive(ctx, *limiter_, receive, std::move(buffer));
  }

 private:
  // A recycled buffer, or none (the receiver then allocates one).
  PieceBuffer TakeSpare() {
    std::lock_guard lock(spareMu_);
    if (spare_.empty()) return {};
    PieceBuffer b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  commons::Result<PieceBuffer> Receive(const commons::Context& ctx,
                                       common::throttle::RateLimiter& limiter,
                                       const common::pieces::ReceiveIntoFunc& receive,
                                       PieceBuffer buffer) {
    const int64_t firstCharge = config_->GetConfig()->GetDownloadRateLimit();
    return common::pieces::ReceivePieceFromStreaming(ctx, firstCharge, limiter, receive,
                                                     std::move(buffer));
  }

  void DownloadPiecesFromPeerAndCloseClient(const PeerBatch& b, const PeerInfo& peer,
                                            std::vector<int64_t> planned, const EventQueue& in) {
    const auto start = SteadyClock::now();
    const std::string& peerId = peer.peer_id();
    const std::string typeName = PeerInfo::Type_Name(peer.peer_type());
    const DownloadRequestState& state = *b.state;

    auto lease = channels_.Acquire(b.downloadCtx, *config_, certificates_, peer.client_url());
    if (!lease) {
      (void)in.Send(b.downloadCtx, ErrorEvent{ConnectionFailure(peerId, lease.error()), peerId});
      return;
    }
    PeerClient client(lease->Channel());
    const int n = static_cast<int>(
        std::max<int64_t>(1, NumberOfWorkersForPeerType(*config_->GetConfig(), peer.peer_type())));

    std::optional<DownloadEvent> final;
    std::vector<int64_t> list = std::move(planned);
    for (bool firstPass = true; !final; firstPass = false) {
      if (!firstPass) list.clear();
      const auto passStart = SteadyClock::now();
      auto meta = GetMetaInfoFromPeer(b.downloadCtx, client, state.filename);
      if (!meta) {
        final = ErrorEvent{ConnectionFailure(peerId, meta.error()), peerId};
        break;
      }
      const bool hasFullFile = meta->pieces_size() == state.totalPieces;
      if (!meta->checksum().empty()) {
        MetaPropertiesEvent props;
        props.Checksum.assign(meta->checksum().begin(), meta->checksum().end());
        props.HasFullFile = hasFullFile;
        props.OriginPeerId = peerId;
        (void)in.Send(b.downloadCtx, std::move(props));
      }
      MetaMap metaMap;
      for (const Meta& m : meta->pieces()) metaMap[m.pos()] = m;

      std::vector<int64_t> jobs = AppendPossiblePiecesToDownload(b, peer, metaMap, std::move(list));
      if (jobs.empty()) {
        final = FinishEvent{false, hasFullFile};
        break;
      }
      logger_->Debugfc(b.downloadCtx,
                       "Peer %s [%s]: %d pieces out of %d available, trying to download %d "
                       "pieces. Peer information was calculated in %v (connect to peer: %v; meta "
                       "info: %v)",
                       peerId, typeName, meta->pieces_size(), state.totalPieces, jobs.size(),
                       Since(start), passStart - start, Since(passStart));
      const auto batchStart = SteadyClock::now();
      std::atomic<int32_t> counter{0};
      JobQueue queue(std::move(jobs));
      commons::Channel<WorkerResult> results(static_cast<size_t>(n));
      std::vector<std::thread> workers;
      workers.reserve(static_cast<size_t>(n));
      for (int id = 0; id < n; ++id) {
        workers.emplace_back([&, id] {
          std::optional<DownloadEvent> outcome;
          try {
            outcome = PieceWorker(b, id, client, peer, metaMap, counter, queue, in);
          } catch (...) {
            // Nothing a peer sends may end the process: the failure is this peer's.
            outcome = ErrorEvent{
                error_type::CriticalPeerError(peerId, commons::ErrorFromCurrentException()),
                peerId};
          }
          (void)results.Send(commons::Context::Background(), WorkerResult{id, std::move(outcome)});
        });
      }
      std::optional<DownloadEvent> passOutcome;
      for (int i = 0; i < n; ++i) {
        auto r = results.Recv(commons::Context::Background());
        if (!r) break;
        logger_->Debugfc(b.downloadCtx, "Worker %v-#%d finished with status %s: %s", peerId, r->id,
                         OutcomeKind(r->event), OutcomeText(r->event));
        if (r->event) {
          if (b.cancelBatch) b.cancelBatch();
          passOutcome = std::move(r->event);
        }
      }
      for (auto& w : workers) w.join();
      logger_->Debugfc(b.downloadCtx,
                       "Peer %s [%s]: file %s finished downloading batch of %d pieces out of %d "
                       "in %v",
                       peerId, typeName, state.filename, counter.load(), state.totalPieces,
                       Since(batchStart));
      if (passOutcome) final = std::move(passOutcome);
    }
    // A peer that failed gets a new connection next time rather than gRPC's back-off on this one.
    if (const auto* e = std::get_if<ErrorEvent>(&*final); e && !e->AllowFollowingEvents) {
      lease->Distrust();
    }
    // The relay no longer reads once the download context has ended: nothing to wait for.
    (void)in.Send(b.downloadCtx, std::move(*final));
  }

  // The planned list, and for a peer that is no tracker node every unclaimed missing piece that
  // its metadata lists.
  std::vector<int64_t> AppendPossiblePiecesToDownload(const PeerBatch& b, const PeerInfo& peer,
                                                      const MetaMap& meta,
                                                      std::vector<int64_t> list) {
    if (peer.peer_type() == PeerInfo::TRACKER) return list;
    std::set<int64_t> listed(list.begin(), list.end());
    b.state->missingPieces.ForEach([&](int64_t piece, MissingPieceState& st) {
      if (!st.Assigned() && meta.contains(piece) && !listed.contains(piece)) {
        list.push_back(piece);
      }
    });
    return list;
  }

  commons::Result<pb::GetMetaInfoResponse> GetMetaInfoFromPeer(const commons::Context& ctx,
                                                               PeerClient& client,
                                                               const std::string& filename) {
    const commons::Duration bound = config_->GetConfig()->GetMaximumCallTimeout();
    grpc::ClientContext call;
    auto prepared = PrepareClientContext(ctx, call);
    auto watch = watchdog_.Watch([&call] { call.TryCancel(); }, bound);
    pb::GetMetaInfoRequest request;
    request.set_filename(filename);
    pb::GetMetaInfoResponse reply;
    grpc::Status status = client.stub->GetMetaInfo(&call, request, &reply);
    if (watch->Stalled()) {
      return commons::Unexpected(commons::Errorf(commons::kinds::kUnavailable,
                                                 "no answer to the metadata call for %s within %v",
                                                 filename, bound));
    }
    auto ok = common::rpc::FromGrpcStatus(status);
    if (!ok) return commons::Unexpected(ok.error());
    return reply;
  }

  std::optional<DownloadEvent> PieceWorker(const PeerBatch& b, int id, PeerClient& client,
                                           const PeerInfo& peer, const MetaMap& meta,
                                           std::atomic<int32_t>& counter, JobQueue& jobs,
                                           const EventQueue& in) {
    const std::string& peerId = peer.peer_id();
    int claimed = 0;
    while (auto job = jobs.Take()) {
      MissingPieceState* st = b.state->missingPieces.Find(*job);
      if (st == nullptr || !st->Claim()) continue;
      logger_->Debugfc(b.downloadCtx, "Worker %s-#%d: picked job %d, left: %d, total: %d", peerId,
                       id, *job, jobs.Left(), jobs.Size());
      if (++claimed >= 2) {
        if (b.downloadCtx.Done()) return ErrorEvent{ContextWasCanceled(), peerId, true};
        if (b.batchCtx.Done()) return CanceledEvent{"download context is done"};
      }
      if (auto outcome = ProcessPiece(b, id, client, peer, meta, *job, in)) return outcome;
      counter.fetch_add(1, std::memory_order_relaxed);
    }
    return std::nullopt;
  }

  std::optional<DownloadEvent> ProcessPiece(const PeerBatch& b, int id, PeerClient& client,
                                            const PeerInfo& peer, const MetaMap& meta,
                                            int64_t piece, const EventQueue& in) {
    const std::string& peerId = peer.peer_id();
    auto m = meta.find(piece);
    if (m == meta.end()) {
      return ErrorEvent{
          error_type::CriticalPeerError(
              peerId, commons::Errorf("worker %s-#%d piece %d could not be found in the file "
                                      "metainfo",
                                      peerId, id, piece)),
          peerId};
    }
    PieceBuffer buffer;
    if (b.buffers) {
      // Not a stall of the peer's: the call opens once a buffer is free.
      auto free = b.buffers->Acquire(b.batchCtx);
      if (!free) {
        if (b.downloadCtx.Done()) return ErrorEvent{ContextWasCanceled(), peerId, true};
        return CanceledEvent{"download context is done"};
      }
      buffer = std::move(*free);
    } else {
      buffer = TakeSpare();
    }
    auto fetched =
        DownloadOnePieceFromPeer(b, id, client, peerId, m->second, piece, in, std::move(buffer));
    if (fetched) return std::nullopt;
    // Our own end is no fault of the peer's.
    if (b.downloadCtx.Done()) return ErrorEvent{ContextWasCanceled(), peerId, true};
    if (common::pieces::IsResourceExhausted(fetched.error())) {
      logger_->Infofc(b.downloadCtx, "Worker %s-#%d peer is busy (tried to download piece %d)",
                      peerId, id, piece);
      return CanceledEvent{commons::Sprintf("%s peer is busy", peerId)};
    }
    return ErrorEvent{error_type::CriticalPeerError(peerId, fetched.error()), peerId};
  }

  commons::Status DownloadOnePieceFromPeer(const PeerBatch& b, int id, PeerClient& client,
                                           const std::string& peerId, const Meta& meta,
                                           int64_t piece, const EventQueue& in,
                                           PieceBuffer buffer) {
    const DownloadRequestState& state = *b.state;
    const auto startWall = std::chrono::system_clock::now();
    const auto start = SteadyClock::now();
    const commons::Duration bound = config_->GetConfig()->GetMaximumCallTimeout();
    grpc::ClientContext call;
    auto prepared = PrepareClientContext(b.downloadCtx, call);
    auto watch = watchdog_.Watch([&call] { call.TryCancel(); }, bound);
    pb::GetPieceRequest request;
    request.set_filename(state.filename);
    request.set_piecenumber(static_cast<int32_t>(piece));
    auto stream = client.raw.GetPiece(&call, request);
    const auto opened = SteadyClock::now();

    WatchedReader reader(*stream, *watch);
    grpc::ByteBuffer scratch;
    PausingLimiter limiter(*limiter_, *watch);
    auto received = Receive(b.downloadCtx, limiter,
                            common::pieces::GetPieceRawReceiver(reader, scratch), std::move(buffer));
    if (!reader.finished()) {
      call.TryCancel();
      while (reader.Read(&scratch)) {
      }
      (void)reader.Finish();
    }
    if (!received) {
      if (watch->Stalled()) {
        return commons::Unexpected(commons::Errorf(commons::kinds::kUnavailable,
                                                   "piece %d of %s made no progress for %v", piece,
                                                   state.filename, bound));
      }
      return commons::Unexpected(received.error());
    }
    const auto gotIt = SteadyClock::now();
    auto verified = VerifyReceivedData(state.filename, meta, received->bytes());
    if (!verified) return verified;
    const auto checked = SteadyClock::now();

    PieceEvent event;
    event.PieceNumber = piece;
    event.Content = std::move(*received);
    event.OriginPeerId = peerId;
    event.PieceInfo.Start = startWall;
    event.PieceInfo.Finish = std::chrono::system_clock::now();
    event.PieceInfo.Duration = event.PieceInfo.Finish - event.PieceInfo.Start;
    event.PieceInfo.PeerId = peerId;
    auto sent = in.Send(b.downloadCtx, std::move(event));
    if (!sent) return sent;
    const auto done = SteadyClock::now();
    logger_->Debugfc(b.downloadCtx,
                     "Worker %s-#%d downloaded piece #%d in %v, requesting: %v, receiving: %v, "
                     "verifying: %v, finalizing: %v",
                     peerId, id, piece, done - start, opened - start, gotIt - opened,
                     checked - gotIt, done - checked);
    return {};
  }

  const config::ServicePtr config_;
  const certificate::ClientCertificateService& certificates_;
  const common::throttle::RateLimiterPtr limiter_;
  const commons::log::LoggerPtr logger_;
  StallWatchdog watchdog_;
  // Later batches and downloads reuse a peer's warm connection.
  util::ChannelCache channels_;
  // A fresh 2 MiB buffer costs its page faults on every piece; a few reused ones do not.
  static constexpr size_t kSpareBuffers = 32;
  std::mutex spareMu_;
  std::vector<PieceBuffer> spare_;
};

}  // namespace

void PeerTasks::Spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // The tasks send their own failures as events; this is the last line of defence.
      std::fprintf(stderr, "peer task ended: %s\n",
                   commons::ErrorFromCurrentException().message().c_str());
    }
  });
}

void PeerTasks::Wait() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

PeerWorkersPtr NewPeerWorkers(config::ServicePtr configService,
                              const certificate::ClientCertificateService& certificates,
                              common::throttle::RateLimiterPtr downloadLimiter,
                              const common::LoggerBearer& bearer) {
  return std::make_unique<PeerWorkersImpl>(std::move(configService), certificates,
                                           std::move(downloadLimiter), bearer);
}

int64_t NumberOfWorkersForPeerType(const config::ClientConfig& config, PeerInfo::Type type) {
  return type == PeerInfo::TRACKER ? config.GetNumberOfDownloadFromTrackerWorkers()
                                   : config.GetNumberOfDownloadFromPeerWorkers();
}

commons::Status VerifyReceivedData(std::string_view filename, const Meta& meta,
                                   std::span<const char> bytes) {
  const int64_t expected = meta.has_size() ? meta.size().value() : common::pieces::kPieceSize;
  const auto actual = static_cast<int64_t>(bytes.size());
  if (expected != actual) {
    return commons::Unexpected(
        commons::Errorf("expected size (%d) is different than actual (%d)", expected, actual));
  }
  const auto crc = common::pieces::Crc32Bytes(common::pieces::CalcCrc32(bytes));
  const std::string_view computed(reinterpret_cast<const char*>(crc.data()), crc.size());
  if (meta.checksum() != computed) {
    using commons::crypto::primitives::HexEncode;
    return commons::Unexpected(commons::Errorf(
        "expected piece checksum (%s) is different for piece %d on filename %s than actual (%s)",
        HexEncode(meta.checksum()), meta.pos(), filename, HexEncode(computed)));
  }
  return {};
}

}  // namespace p2p::client::peer::download
