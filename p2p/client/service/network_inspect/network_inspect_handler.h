// The peer's RandomFileProvider server: one piece of the seed file per call, as a stream of
// messages. It checks no token: the test file is random bytes.
//
// Threads: calls run in the gRPC server's tasks, any number at once.
#pragma once

#include <memory>

#include "p2p/client/service/network_inspect/network_inspect_peer_service.h"
#include "p2p/common/logging/logging.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace p2p::client::network_inspect {

// Logs through the bearer's "network_inspect"; for the peer's gRPC server (RegisterService).
std::shared_ptr<grpc::Service> NewNetworkInspectHandler(const common::LoggerBearer& bearer,
                                                        NetworkInspectPeerServicePtr peerService);

}  // namespace p2p::client::network_inspect
