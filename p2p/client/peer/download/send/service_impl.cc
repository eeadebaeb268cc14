#include "p2p/client/peer/download/send/service.h"

namespace p2p::client::peer::download::send {

ServicePtr NewService(DownloadServicePtr, const common::LoggerBearer&, size_t) {
  return nullptr;  // stub until the implementation lands
}

}  // namespace p2p::client::peer::download::send
