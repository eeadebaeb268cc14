#include "p2p/client/peer/download/clients/downloading_clients_registrar.h"

namespace p2p::client::peer::download::clients {

DownloadingClientsRegistrarPtr NewDownloadingClientsRegistrar(
    config::ServicePtr, storage::file::BitfieldStorageServicePtr, const common::LoggerBearer&) {
  return nullptr;  // stub until the implementation lands
}

}  // namespace p2p::client::peer::download::clients
