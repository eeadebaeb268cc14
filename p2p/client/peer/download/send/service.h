// The download-and-send service: every front of the peer that hands a file to a requester (HTTP
// download route, docker blobs, consumer gRPC, release bundles, lean tracker) goes through it.
//
//   auto status = service->DownloadFromPeersAndSendToClient(ctx, clientAddress, path, "",
//       [&](const clients::PieceData& piece, int64_t fileSize) { return Write(piece.view()); },
//       /*reportTraffic=*/true);
//
// Each call gives its requester a queue of 100 pieces and a sink task of its own that writes them
// out at the requester's pace, so a slow requester never writes under the file's sender lock. The
// call returns once the whole file has been written to the sink, or with the first error:
// "error while downloading file %s for client %s: %+v" when the download failed,
// "error while sending downloaded file %s for client %s: %+v" when the sink failed. A requester
// whose context ends is dropped from the shared download at once (its call returns the context's
// error); the other requesters of the file go on.
//
// Threads: any number of calls at once. The sink runs on the call's own sink task, one piece at a
// time, in order; it may keep a copy of the PieceData (a shared reference) beyond the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/client/peer/download/clients/send_download_data.h"
#include "p2p/client/peer/download/send/download_service.h"
#include "p2p/common/logging/logging.h"

namespace p2p::client::peer::download::send {

// Writes one piece's bytes to the requester; `fileSize` is the whole file's size.
using SendContentFunc =
    std::function<commons::Status(const clients::PieceData& data, int64_t fileSize)>;

// Slots of each requester's queue.
inline constexpr size_t kDataChannelSize = 100;

class Service {
 public:
  virtual ~Service() = default;

  // `path` is the file's repository path; `target` the local target path or empty for the default
  // place under the watch folder; `clientAddress` names the requester in logs, client ids and
  // usage reports.
  virtual commons::Status DownloadFromPeersAndSendToClient(const commons::Context& ctx,
                                                           const std::string& clientAddress,
                                                           const std::string& path,
                                                           const std::string& target,
                                                           SendContentFunc sink,
                                                           bool reportTraffic) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// Logs through the bearer's "download_and_send".
ServicePtr NewService(DownloadServicePtr downloadService, const common::LoggerBearer& bearer,
                      size_t dataChannelSize = kDataChannelSize);

}  // namespace p2p::client::peer::download::send
