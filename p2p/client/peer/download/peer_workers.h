// The per-peer piece workers of a download batch: for every planned peer a task that takes a TLS
// connection to it (a warm one kept from an earlier batch or download when there is one; a peer
// that failed gets a new one next time), asks the peer's metadata and runs a few workers that
// claim missing pieces, receive each as a stream of sub-pieces through the shared download
// throttle, check its size and CRC-32 and hand it to the relay as a PieceEvent; each task ends
// with exactly one final event, after all its others.
//
//   auto workers = NewPeerWorkers(configService, certificates, downloadLimiter, bearer);
//   PeerTasks tasks;
//   auto trigger = workers->NewTrigger(
//       {downloadCtx, batchCtx, cancelBatch, state, counts, PieceBufferPool::Create(32)}, tasks);
//   EventQueue in = relay->DownloadRequestWithRefreshPeers(..., trigger, cancelBatch, events);
//   for (position, pieces) of the plan: trigger(peers[position], pieces, in);
//   ... read `events` up to the FinishBatchEvent ...; tasks.Wait();
//
// Peer calls run on the download context, which carries the caller's "user-auth" and
// "system-auth": the end of a batch never cuts a piece in flight, an ended download context ends
// the calls in flight. A call that makes no progress (no answer, no next message) for
// maximumCallTimeoutMillis, not counting the time spent waiting in the download throttle, is
// ended: a stalled piece is a failed piece, a stalled metadata call counts as UNAVAILABLE.
//
// Threads: each per-peer task runs on a thread of PeerTasks, and each of its passes on n more
// threads, one per worker, that block on synchronous gRPC streams; no thread is started per
// piece or per event. The PeerWorkers must outlive every PeerTasks it fed (wait for them first).
// NewTrigger's function may be called from any thread. Claims of the missing pieces are atomic
// per piece; the first claimer of any peer wins.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/peer/download/events.h"
#include "p2p/client/peer/download/planning.h"
#include "p2p/client/peer/download/results_proxy.h"
#include "p2p/client/service/certificate/certificate_service.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/pieces/receive.h"
#include "p2p/common/protocols/file_provider.pb.h"
#include "p2p/common/throttle/throttle.h"

namespace p2p::client::peer::download {

using Meta = com::tarvos::p2p::v1::client::Meta;

// What the tasks of one batch read: built by the engine before the first trigger, then only
// read, but for the claims in `missingPieces`.
struct DownloadRequestState {
  std::string filename;  // the Depotry path, the file name in every peer call
  std::vector<PeerInfo> peersInfo;
  int64_t totalPieces = 0;
  std::string target;  // the work file
  MissingPieces missingPieces;
  int64_t needed = 0;
};
using DownloadRequestStatePtr = std::shared_ptr<DownloadRequestState>;

// Peer id -> the count of pieces planned for it in the current attempt. Safe from any thread.
class PeersToDownload {
 public:
  void Record(const std::string& peerId, int64_t count) {
    std::lock_guard lock(mu_);
    counts_[peerId] = count;
  }
  std::map<std::string, int64_t> Counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> counts_;
};

// The per-peer tasks of one batch, a thread each. Spawn may be called from any thread; Wait
// (also run by the destructor) waits for every task started so far.
class PeerTasks {
 public:
  PeerTasks() = default;
  ~PeerTasks() { Wait(); }
  PeerTasks(const PeerTasks&) = delete;
  PeerTasks& operator=(const PeerTasks&) = delete;

  void Spawn(std::function<void()> task);
  void Wait();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// One batch as the tasks see it.
struct PeerBatch {
  commons::Context downloadCtx;  // the peer calls' context: tokens in its outgoing metadata
  commons::Context batchCtx;     // ends when the batch is cancelled
  commons::CancelFunc cancelBatch;
  DownloadRequestStatePtr state;
  std::shared_ptr<PeersToDownload> peersToDownload;
  // The download's piece buffers: a worker waits for one before it asks for a piece, so that a
  // slow splicer holds the workers back instead of queueing the file in memory. None: every piece
  // gets a buffer of its own.
  std::shared_ptr<common::pieces::PieceBufferPool> buffers;
};

class PeerWorkers {
 public:
  virtual ~PeerWorkers() = default;

  // The trigger of one batch: an empty list starts a task that only sends FinishEvent{false,
  // false}; otherwise the list's length is recorded under the peer's id and its task started.
  virtual TriggerDownloadFromPeerFunc NewTrigger(PeerBatch batch, PeerTasks& tasks) = 0;

  // The shared receiver with downloadRateLimitKb (read now) as the first charge, charging the
  // download limiter.
  virtual commons::Result<common::pieces::PieceBuffer> ReceivePieceFromStreaming(
      const commons::Context& ctx, const common::pieces::ReceiveIntoFunc& receive,
      common::pieces::PieceBuffer buffer = {}) = 0;

  // Takes back a piece's buffer once its bytes have been used (written, handed on), for a later
  // piece to be received into instead of a fresh one; at most a few are kept. Any thread.
  virtual void RecycleBuffer(common::pieces::PieceBuffer buffer) = 0;
};
using PeerWorkersPtr = std::unique_ptr<PeerWorkers>;

// `certificates` gives the root CA pool of the peer connections and must outlive the workers;
// `downloadLimiter` is the one download limiter of the process. Logs through "download".
PeerWorkersPtr NewPeerWorkers(config::ServicePtr configService,
                              const certificate::ClientCertificateService& certificates,
                              common::throttle::RateLimiterPtr downloadLimiter,
                              const common::LoggerBearer& bearer);

// numberOfDownloadFromTrackerWorkers for a TRACKER peer, numberOfDownloadFromPeerWorkers else.
int64_t NumberOfWorkersForPeerType(const config::ClientConfig& config, PeerInfo::Type type);

// The piece's size (Meta's Size, else a full piece) and CRC-32 against the metadata.
commons::Status VerifyReceivedData(std::string_view filename, const Meta& meta,
                                   std::span<const char> bytes);

}  // namespace p2p::client::peer::download
