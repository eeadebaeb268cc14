// The download engine: brings one file, named by its repository path, into the local cache from
// the peers and hands it, in order, to its requesters (the DownloadService of send/).
//
//   auto engine = NewDownloadService(ctx, config, bearer, splicer, store, tracker, roots,
//                                    trafficWatcher, registrar, relay);
//   clients::Result r = engine->DownloadFromPeers(ctx, client, "repo/a.bin", "", send, true);
//
// A file held complete is streamed from disk without a network call. Otherwise the first requester
// of a file starts one shared download, a series of attempts (ask the tracker, plan, fetch with
// per-peer workers through the relay into the splicer) with a doubling delay between failed ones;
// later requesters attach to it through the registrar. The shared download keeps the first
// requester's values (tokens in the outgoing metadata, package type) but not its cancellation or
// deadline: a requester that leaves ends only its own wait.
//
// Threads: DownloadFromPeers may be called from any number of tasks at once. Each shared download
// runs on a task of the engine; destroying the engine waits for those tasks, so the collaborators
// must outlive it.
#pragma once

#include <cstddef>

#include "commons/base/context.h"
#include "commons/utils/jobutil/retry.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/peer/download/clients/downloading_clients_registrar.h"
#include "p2p/client/peer/download/results_proxy.h"
#include "p2p/client/peer/download/send/download_service.h"
#include "p2p/client/peer/download/splicer.h"
#include "p2p/client/service/certificate/certificate_service.h"
#include "p2p/client/service/tracker/tracker_service.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/client/traffic_watcher/traffic_watcher.h"
#include "p2p/common/logging/logging.h"

namespace p2p::client::peer::download::engine {

// Enough for every worker of a few peers to receive while the splicer has pieces queued.
inline constexpr size_t kPieceBuffersPerDownload = 32;

// Logs through the bearer's "download"; creates the download throttle
// ("downloadServiceDownloadRateLimit"), which follows downloadRateLimitKb. `certificates` gives
// the root pool of the peer connections. `sleep` takes the pause between failed attempts; it is
// given the download's context, which no requester ends, so the pause runs its full length.
// `pieceBuffers` bounds the piece buffers (2 MiB each) that one download holds: received pieces on
// their way to the work file and pieces that wait for their turn to go to the requesters.
send::DownloadServicePtr NewDownloadService(
    const commons::Context& ctx, config::ServicePtr configService,
    const common::LoggerBearer& bearer, SplicerServicePtr splicer,
    storage::file::BitfieldStorageServicePtr bitfieldStorage,
    tracker::TrackerServicePtr trackerService,
    certificate::ClientCertificateServicePtr certificates,
    traffic_watcher::TrafficWatcherPtr trafficWatcher,
    clients::DownloadingClientsRegistrarPtr registrar, DownloadResultsProxyPtr relay,
    commons::jobutil::Sleeper sleep = commons::jobutil::SleepOnSteadyClock,
    size_t pieceBuffers = kPieceBuffersPerDownload);

}  // namespace p2p::client::peer::download::engine
