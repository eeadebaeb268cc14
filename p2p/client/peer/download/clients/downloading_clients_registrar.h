// The downloading-clients registrar: one file pieces sender per file being downloaded, keyed by
// the file's repository path, so that any number of requesters share one download.
//
//   Registration r = registrar->RegisterClientForFile(ctx, send, clientAddress, path, workPath);
//   if (r.AlreadyComplete) return SendCachedFile(...);      // held complete: stream it yourself
//   if (r.Sender) StartDownload(r.Sender);                  // the first requester starts it
//   Result result = r.Results->Recv(ctx);                   // every requester waits here
//
// A requester that joins a running download first catches up on the pieces already handed out,
// read back from the work file, and then receives each further piece as the others do; it joins
// exactly where they are. A failed registration is reported through the queue, never thrown.
//
// Threads: RegisterClientForFile may be called from any task at once. The registrar's lock guards
// the map and the counters only and is held briefly; it is taken after a sender's lock, never
// before one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "commons/base/context.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/peer/download/clients/file_pieces_sender.h"
#include "p2p/client/peer/download/clients/send_download_data.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/common/logging/logging.h"

namespace p2p::client::peer::download::clients {

// The three answers of a registration:
// - AlreadyComplete, no sender, no queue: the state store holds the file finished; the caller
//   sends it from the local cache;
// - a sender and a queue: the first requester of a new download, which the caller starts with this
//   sender before it waits on the queue;
// - a queue only: the caller waits on it; a failed registration has already put its Result there.
struct Registration {
  bool AlreadyComplete = false;
  FilePiecesSenderPtr Sender;
  std::optional<ResultQueue> Results;
};

class DownloadingClientsRegistrar {
 public:
  virtual ~DownloadingClientsRegistrar() = default;

  // Attaches a requester to the download of `depotryPath`, whose work file is `localFilePath`.
  // `sendData` receives every piece of the file in order, from 0; `clientAddress` names the
  // requester in ids and logs.
  virtual Registration RegisterClientForFile(const commons::Context& ctx, SendDownloadData sendData,
                                             const std::string& clientAddress,
                                             const std::string& depotryPath,
                                             const std::string& localFilePath) = 0;
};
using DownloadingClientsRegistrarPtr = std::shared_ptr<DownloadingClientsRegistrar>;

// Logs, and lets its senders log, through the bearer's "downloading_clients_registrar".
DownloadingClientsRegistrarPtr NewDownloadingClientsRegistrar(
    config::ServicePtr configService, storage::file::BitfieldStorageServicePtr bitfieldStorage,
    const common::LoggerBearer& bearer);

}  // namespace p2p::client::peer::download::clients
