// The results relay of a download batch: forwards the per-peer tasks' events to the splicer,
// counts the peers at work and the pieces delivered, asks the tracker for more peers every
// A x F pieces (A peers at work, F = numberOfDownloadToRecalculate), ends the batch early when
// most peers are done while much work remains, and closes every batch with one FinishBatchEvent.
//
//   auto relay = NewDownloadResultsProxy(ctx, configService, bearer);
//   EventQueue in = relay->DownloadRequestWithRefreshPeers(downloadCtx, peers, needed, refresh,
//                                                         trigger, cancelBatch, events);
//   for (auto& p : plan) trigger(peer, pieces, in);   // the per-peer tasks send into `in`
//   ... read `events` until its FinishBatchEvent ...
//
// Contract with the senders and readers of a batch:
// - every send into the input queue takes the download context, so a sender gives up once it
//   has ended (the relay then no longer reads and leaves the input queue open);
// - the relay forwards under the download context; its final FinishBatchEvent is sent even after
//   that context ended. A send blocked on a full event queue wakes when the engine closes the
//   queue, and that error is dropped: the batch then ends without FinishBatchEvent, as nobody reads;
// - the refresh and trigger functions run inside the relay task: the trigger must only start the
//   peer's work, never send into the input queue itself (the relay would wait for itself).
//   The refresh must bound its own wait (the tracker client bounds MorePeers by its call time-out);
//   its error is logged and the batch goes on with its peers.
//
// Threads: DownloadRequestWithRefreshPeers may be called from any thread, for any number of
// batches at once; each batch runs on a task of its own. Destroying the relay waits for the
// tasks of its batches, which end with their download contexts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/peer/download/events.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/protocols/peer_tracking.pb.h"

namespace p2p::client::peer::download {

using PeerInfo = com::tarvos::p2p::v1::tracker::PeerInfo;

// More peers for the file of the batch (the engine asks the tracker).
using RefreshPeersFunc =
    std::function<commons::Result<std::vector<PeerInfo>>(const commons::Context& ctx)>;
// Starts the work of one peer on the given pieces, its events going into `in`; an empty list
// makes the peer send one FinishEvent.
using TriggerDownloadFromPeerFunc =
    std::function<void(const PeerInfo& peer, std::vector<int64_t> pieces, EventQueue in)>;

class DownloadResultsProxy {
 public:
  virtual ~DownloadResultsProxy() = default;

  // Starts the relay task of one batch and returns its input queue at once. The input queue
  // holds numberOfDownloadFromPeerWorkers x maximumPeersToServe events (read now); `peers` is
  // copied; `needed` is the batch's count of pieces to fetch; `cancelBatch` ends the batch's
  // context (the workers stop before their next piece).
  virtual EventQueue DownloadRequestWithRefreshPeers(const commons::Context& ctx,
                                                     const std::vector<PeerInfo>& peers,
                                                     int64_t needed, RefreshPeersFunc refresh,
                                                     TriggerDownloadFromPeerFunc trigger,
                                                     commons::CancelFunc cancelBatch,
                                                     EventQueue events) = 0;
};
using DownloadResultsProxyPtr = std::unique_ptr<DownloadResultsProxy>;

// Logs through the bearer's "downloads_results".
DownloadResultsProxyPtr NewDownloadResultsProxy(const commons::Context& ctx,
                                                config::ServicePtr configService,
                                                const common::LoggerBearer& bearer);

}  // namespace p2p::client::peer::download
