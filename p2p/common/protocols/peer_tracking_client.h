// How the tracker client of a peer is made over a connection. The lean tracker's bridge supplies
// a factory of its own, whose client also mirrors the peer's reports into the lean tracker.
#pragma once

#include <functional>
#include <memory>

#include <grpcpp/channel.h>

#include "p2p/common/protocols/peer_tracking.grpc.pb.h"

namespace p2p::common::protocols {

using PeerTrackingClient = com::tarvos::p2p::v1::tracker::PeerTrackingResource::StubInterface;

using PeerTrackerClientFactory = std::function<std::unique_ptr<PeerTrackingClient>(
    const std::shared_ptr<grpc::ChannelInterface>& channel)>;

// The plain generated stub.
inline std::unique_ptr<PeerTrackingClient> NewPeerTrackingResourceClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return com::tarvos::p2p::v1::tracker::PeerTrackingResource::NewStub(channel);
}

}  // namespace p2p::common::protocols
