// Peer snapshots to and from the tracker protocol's PeerAvailability. Both directions keep the
// length and order of their input. What does not survive a round trip: a file's checksum (a
// snapshot has none) and the cache limits (the protocol has none; they come back 0).
#pragma once

#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "commons/base/context.h"
#include "p2p/common/model/snapshot.h"
#include "p2p/common/protocols/peer_tracking.pb.h"

namespace p2p::common::model::peer_tracking {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;

// The context is not used.
std::vector<PeerSnapshot> ConvertPeerAvailabilityToSnapshots(
    const commons::Context& ctx,
    const google::protobuf::RepeatedPtrField<tracker_pb::PeerAvailability>& peers);
std::vector<tracker_pb::PeerAvailability> ConvertChildrenSnapshot(
    const commons::Context& ctx, const std::vector<PeerSnapshot>& snapshots);

}  // namespace p2p::common::model::peer_tracking
