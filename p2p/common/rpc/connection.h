// Closing a gRPC client connection at shutdown. A C++ channel closes when its last owner lets go,
// so closing releases the caller's reference; other owners keep theirs until they let go too.
#pragma once

#include <memory>

#include "commons/base/context.h"
#include "commons/log/logger.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace p2p::common::rpc {

// Releases `connection` (nothing for a null one); never fails.
void CloseConnection(const commons::Context& ctx, commons::log::Logger& logger,
                     std::shared_ptr<grpc::Channel>& connection);

}  // namespace p2p::common::rpc
