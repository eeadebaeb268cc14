// The splicer: assembles one file out of the pieces of one download batch. Per piece it writes the
// bytes into the work file at the piece's offset, records the piece in the file state store,
// queues a report to the tracker and hands the piece to the file's pieces sender; at the end of
// the batch it decides: the file is complete (verified, under its final name, finished), the
// engine must plan again (a RecalculateError), or the download failed with an error whose kind
// steers the engine.
//
//   auto [batchCtx, cancelBatch] = commons::WithCancel(downloadCtx);
//   WorkFileCarry carry;  // one per download, for all its batches
//   commons::Status s = splicer->AggregatePieces(ctx, name, workPath, size, cancelBatch, *sender,
//                                                events, recorder, &carry);
//
// Pieces that arrive within one 50 ms window are written and handed on in ascending order; a
// control event never overtakes the pieces that arrived before it. Peers that announce another
// checksum or size than the tracker are cut off for the rest of the call.
//
// Threads: the service keeps no state between calls; calls for different files may run at once.
// A call runs on its caller's task plus one task of its own that orders the pieces; it returns only
// after that task has ended. `cancel` is called from the caller's task, possibly several times.
// `recorder` gets every received piece's PieceInfo and, on success, the ChecksumDuration; nobody
// else may touch it during the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/peer/download/clients/file_pieces_sender.h"
#include "p2p/client/peer/download/events.h"
#include "p2p/client/peer/download/work_file_hash.h"
#include "p2p/client/peer/download/work_file_warmer.h"
#include "p2p/client/service/tracker/tracker_service.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/model/stats.h"

namespace p2p::client::peer::download {

// What one download keeps of its work file from one batch to the next: the hashing done so far,
// and the pages made ahead of the writes.
struct WorkFileCarry {
  WorkFileDigest digest;
  WorkFileWarmer warmer;
};

class SplicerService {
 public:
  virtual ~SplicerService() = default;

  // One batch of the download of `filename` (the repository path) into the work file `filePath`,
  // `size` bytes as the tracker says. Reads `events` until the batch's FinishBatchEvent.
  //
  // Result: none when the file is complete, verified, under its final name and finished; a
  // RecalculateError when the batch ended without the whole file; "context is done before
  // finished downloading file <filePath>" when `ctx` ended first; otherwise the batch's most
  // significant error (a NonRecoverableError when the file failed its final check, which also
  // forgets the held pieces and removes the work file so that the next download starts afresh).
  // `carry` (may be null) is what the download keeps of its work file from batch to batch.
  virtual commons::Status AggregatePieces(const commons::Context& ctx, const std::string& filename,
                                          const std::string& filePath, int64_t size,
                                          const commons::CancelFunc& cancel,
                                          clients::FilePiecesSender& sender, EventQueue events,
                                          common::model::stats::Recorder& recorder,
                                          WorkFileCarry* carry) = 0;
};
using SplicerServicePtr = std::shared_ptr<SplicerService>;

struct SplicerOptions {
  // Pieces that arrive within one window leave the drainer in ascending order.
  commons::Duration drainWindow = std::chrono::milliseconds(50);
};

// Logs through the bearer's "splicer_service".
SplicerServicePtr NewSplicerService(const commons::Context& ctx, config::ServicePtr configService,
                                    const common::LoggerBearer& bearer,
                                    storage::file::BitfieldStorageServicePtr bitfieldStorage,
                                    tracker::TrackerServicePtr trackerService);
// The same with other options, for tests.
SplicerServicePtr NewSplicerService(const commons::Context& ctx, config::ServicePtr configService,
                                    const common::LoggerBearer& bearer,
                                    storage::file::BitfieldStorageServicePtr bitfieldStorage,
                                    tracker::TrackerServicePtr trackerService,
                                    SplicerOptions options);

}  // namespace p2p::client::peer::download
