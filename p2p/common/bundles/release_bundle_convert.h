// Release bundles to and from the tracker protocol's messages (ReleaseBundle, ReleaseArtifacts,
// OpaqueReleaseBundle, the state number of Status), and the verified build through which a peer
// turns an announced bundle into a descriptor.
//
// Pure functions over their inputs; safe from any task. Descriptors are shared and only read.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "commons/base/error.h"
#include "p2p/common/bundles/release_bundle.h"
#include "p2p/common/protocols/peer_tracking.pb.h"

namespace p2p::common::bundles {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;

// One message per descriptor, in order: id, action, token, groups and the files' download tokens.
// Null entries are skipped.
std::vector<tracker_pb::OpaqueReleaseBundle> ConvertReleaseBundles(
    const std::vector<InternalBundleDescriptorPtr>& bundles);

tracker_pb::ReleaseBundle ConvertBundle(const InternalBundleDescriptor& bundle);

std::vector<tracker_pb::ReleaseArtifacts> ConvertBundleFiles(
    const std::vector<ReleaseArtifact>& files);

std::vector<ReleaseArtifact> ConvertBundleFilesToInternal(
    const google::protobuf::RepeatedPtrField<tracker_pb::ReleaseArtifacts>& files);

// The descriptor of a message; its Id is name ":" version, the message's own id is not read.
// A status may come without its bundle: null in, null out, and the caller skips that status.
InternalBundleDescriptorPtr ConvertBundleToInternal(const tracker_pb::ReleaseBundle* bundle);

// The bundle of a status, or null when the status carries none.
inline const tracker_pb::ReleaseBundle* BundleOf(const tracker_pb::Status& status) {
  return status.has_bundle_descriptor() ? &status.bundle_descriptor() : nullptr;
}

// The state travels as its number, never mapped by the protocol enumeration's names (whose 0,
// PENDING, means Unknown here).
inline tracker_pb::State StateToWire(State state) {
  return static_cast<tracker_pb::State>(static_cast<int32_t>(state));
}
inline State StateFromWire(tracker_pb::State state) {
  return static_cast<State>(static_cast<int32_t>(state));
}

// Checks a bundle token against the configured key map and answers its payload.
using VerifyFunc = std::function<commons::Result<ReleaseBundleModel>(const KidToKeyMap& kidToKeyMap,
                                                                     std::string_view token)>;

// The only way a peer turns an announced bundle into a descriptor: the token must verify, the
// announced download tokens must pair one to one, by position, with the payload's artifacts, and
// the Id comes from the verified payload's name and version, never from the announced id.
// Download tokens inside the payload are ignored.
commons::Result<InternalBundleDescriptorPtr> ConvertFromModelToDescriptor(
    const tracker_pb::OpaqueReleaseBundle& bundle, const KidToKeyMap& kidToKeyMap,
    const VerifyFunc& verify);

}  // namespace p2p::common::bundles
