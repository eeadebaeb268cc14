// Piece serving's reading side: a file's information and one piece's bytes from a store, the
// piece cut into sub-pieces under the upload throttle.
//
//   auto files = NewDefaultFileService(ctx, supplier, bearer, store);
//   files->ReadPieceFromFile(ctx, name, n, [&](std::string_view sub) { return Send(sub); });
//
// The configuration supplier is asked on every call, so a changed sub-piece size applies to the
// next piece. A piece is read from the store once into one buffer (a pooled one where the store
// reads into the caller's buffer); each sub-piece is a view of it. Thread safety: a FileService
// keeps no per-call state and serves any number of calls at once; all of them share its one upload
// throttle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/common/config/common_config.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/throttle/throttle.h"

namespace p2p::common::pieces {

// Keeps a piece's bytes alive: a sender that holds on to a sub-piece past its call (gRPC slices
// that reference it until written out) holds a copy.
using PieceOwner = std::shared_ptr<const void>;
// Sends one sub-piece; the view is valid during the call and, after it, while a copy of `owner`
// is held.
using SendFunc = std::function<commons::Status(std::string_view subpiece, const PieceOwner& owner)>;

class FileService {
 public:
  virtual ~FileService() = default;
  // The store's information on the (sanitised) name; a store error becomes
  // "can't read file state for <name>: <error>".
  virtual commons::Result<FileInfoPtr> CalcPiecesAndFileChecksum(const commons::Context& ctx,
                                                                 std::string_view name) = 0;
  // Reads piece `pieceNumber` and sends it in sub-pieces. Store errors come back unchanged; a
  // piece outside the file is refused before anything is read.
  virtual commons::Status ReadPieceFromFile(const commons::Context& ctx, std::string_view name,
                                            int32_t pieceNumber, const SendFunc& send) = 0;
};
using FileServicePtr = std::shared_ptr<FileService>;

// Takes the logger "file_service" from the bearer.
FileServicePtr NewFileService(const commons::Context& ctx, config::CommonConfigSupplier supplier,
                              const LoggerBearer& bearer,
                              std::shared_ptr<PieceRetrieverConsumer> pieceRetriever,
                              throttle::RateLimiterPtr uploadThrottle);
// The same with an upload throttle of the configuration's GetUploadRateLimit, read once.
FileServicePtr NewDefaultFileService(const commons::Context& ctx,
                                     config::CommonConfigSupplier supplier,
                                     const LoggerBearer& bearer,
                                     std::shared_ptr<PieceRetrieverConsumer> pieceRetriever);

// Sends `content` in sub-pieces of `subpieceSize` bytes (the last one shorter), charging the
// throttle before each sub-piece the whole kilobytes it completes (its own length / 1024 when the
// size is a multiple of 1 KiB; smaller sub-pieces are charged once they add up to a kilobyte);
// stops at the first failed send or when `ctx` ends in the throttle. Empty content sends
// nothing; a size of 0 or less is an error (it would send nothing for any content).
commons::Status BreakIntoSubpiecesAndSend(const commons::Context& ctx, int64_t subpieceSize,
                                          std::string_view content, const PieceOwner& owner,
                                          throttle::RateLimiter& uploadThrottle,
                                          const SendFunc& send);

}  // namespace p2p::common::pieces
