// The file pieces sender: one per file being downloaded, shared by every requester of the file.
// The splicer gives it the pieces in whatever order the peers deliver them; it hands them to every
// attached requester strictly in order from piece 0, keeping at most clientsHeapPiecesCacheMax
// waiting pieces in memory (none whose buffer's pool runs low: the download's workers need those)
// and reading the others back from the work file at their turn.
//
//   sender->SavePieceToFile(ctx, event, workFile);                 // the splicer, per piece
//   sender->SendPieceToClients(ctx, std::move(event), size, workFile);
//   sender->FinishSavingFile(ctx, depotryPath, workPath, sha256, size);
//   sender->NotifyResultToClients(ctx, {err, recorder});          // the engine, once at the end
//
// Contract with the engine and the splicer: every piece of the file reaches SendPieceToClients
// exactly once per download, in any order, after it has been written to the work file; a piece
// that never arrives holds back every later one. A requester whose hand-off fails gets its own
// Result with that error and is dropped alone; when the last one goes, SendPieceToClients returns
// "all downloading clients failed sending pieces" once, and later pieces are still ordered but
// handed to nobody.
//
// Threads: every operation may be called from any task. Each holds the sender's lock for its whole
// run (the requesters' hand-offs run under it); the sender lock is taken before the registrar's
// lock, never after it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/io/file_at.h"
#include "commons/io/reader_at.h"
#include "p2p/client/peer/download/clients/send_download_data.h"
#include "p2p/client/peer/download/events.h"

namespace p2p::client::peer::download::clients {

class FilePiecesSender {
 public:
  virtual ~FilePiecesSender() = default;

  // Gives the work file its final name (the path without ".downloading") and records the file as
  // finished in the file state store; a failed record sets the file's state to error. Deletes the
  // sender from the registrar in every case, so that new requesters start afresh.
  virtual commons::Status FinishSavingFile(const commons::Context& ctx,
                                           const std::string& depotryPath,
                                           const std::string& workPath,
                                           std::span<const uint8_t> checksum, int64_t size) = 0;
  // Puts `result` into the queue of every attached requester and deletes the sender.
  virtual void NotifyResultToClients(const commons::Context& ctx, Result result) = 0;
  // Writes the event's Content at PieceNumber x 2 MiB.
  virtual commons::Status SavePieceToFile(const commons::Context& ctx, const PieceEvent& event,
                                          commons::io::WriterAt& writer) = 0;
  // Takes the piece (the sender keeps its buffer while it waits, within the memory bound) and
  // hands out every piece that is now next in order. `reader` is the work file, which already
  // holds the piece; waiting pieces whose bytes were not kept are read back from it.
  virtual commons::Status SendPieceToClients(const commons::Context& ctx, PieceEvent event,
                                             int64_t fileSize,
                                             const commons::io::ReaderAt& reader) = 0;
};
using FilePiecesSenderPtr = std::shared_ptr<FilePiecesSender>;

}  // namespace p2p::client::peer::download::clients
