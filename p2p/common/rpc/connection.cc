#include "p2p/common/rpc/connection.h"

#include <grpcpp/channel.h>

namespace p2p::common::rpc {

void CloseConnection(const commons::Context& /*ctx*/, commons::log::Logger& /*logger*/,
                     std::shared_ptr<grpc::Channel>& connection) {
  // Releasing cannot fail, so "Couldn't close grpc proxy connection %+v" has no cause here.
  connection.reset();
}

}  // namespace p2p::common::rpc
