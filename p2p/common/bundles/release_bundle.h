// Release bundles as the tracker and the peer share them: the signed payload, the descriptor both
// keep once a bundle is accepted, the per-peer distribution state and the records of the
// tracker's REST API (their JSON forms are in release_bundle_json.h, the conversions to and from
// the tracker protocol in release_bundle_convert.h).
//
// Everything here is a value or a pure function. A descriptor is built once by
// NewInternalBundleDescriptor and then shared read-only (bundle maps, statuses, snapshots), so any
// number of tasks may read it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commons/base/error.h"

namespace p2p::common::bundles {

// The distribution state of one bundle at one peer. The tracker protocol's Status.state carries
// the number itself, 3 and 4 included, although the protocol's enumeration names only 0 to 2.
enum class State : int32_t {
  Unknown = 0,
  Pending = 1,
  Inprogress = 2,
  Done = 3,
  Served = 4,
};

// What an announcement asks for; numbers other than these travel unchanged.
enum class Action : int32_t {
  Add = 1,
  Delete = 2,
};

// "Add", "Delete", or "Unknown Action: %d".
std::string String(Action action);

// One file of a bundle. The checksum is carried as the payload states it, never verified here.
struct ReleaseArtifact {
  std::string RepoPath{};  // repository key first
  std::string Checksum{};
  std::string DownloadToken{};  // sent as the peer's download token for this file

  bool operator==(const ReleaseArtifact&) const = default;
};

struct BundleReleaseNotes {
  std::string Content{};
  std::string Syntax{};

  bool operator==(const BundleReleaseNotes&) const = default;
};

// The payload of a signed bundle token. It has no claim checks: bundle tokens do not expire.
struct ReleaseBundleModel {
  std::string Id{};
  std::string Name{};
  std::string Version{};
  std::string Created{};
  std::string Description{};
  std::vector<ReleaseArtifact> Artifacts{};
  std::optional<BundleReleaseNotes> ReleaseNotes{};
  std::string Signature{};
  std::string Type{};

  // Id, or "name:version" when Id is empty.
  std::string GetOrCalculateId() const;

  bool operator==(const ReleaseBundleModel&) const = default;
};

// The payload from a decoded JSON object: keys the model does not name are dropped, null counts
// as absent, a value of another type fails (kinds::kInvalidArgument).
commons::Result<ReleaseBundleModel> DecodeReleaseBundleModel(const nlohmann::json& payload);
// The payload's JSON text, keys in the model's order; absent release notes are left out.
std::string EncodeReleaseBundleModel(const ReleaseBundleModel& model);

// A bundle as the tracker and the peer hold it; no JSON form.
struct InternalBundleDescriptor {
  std::string Id{};  // BundleName ":" BundleVersion, always
  std::string BundleName{};
  std::string BundleVersion{};
  std::vector<ReleaseArtifact> BundleFiles{};  // in the signed payload's order
  std::vector<std::string> Groups{};           // ids of the target groups
  std::string Token{};                         // the signed bundle token, passed on unchanged
  bundles::Action Action = bundles::Action::Add;
};

using InternalBundleDescriptorPtr = std::shared_ptr<const InternalBundleDescriptor>;

InternalBundleDescriptorPtr NewInternalBundleDescriptor(std::string bundleName,
                                                        std::string bundleVersion,
                                                        std::vector<ReleaseArtifact> files,
                                                        std::vector<std::string> groups,
                                                        std::string token, Action action);

// Key id to the standard base64 of an ASCII-armoured OpenPGP public key, as configured.
using KidToKeyMap = std::map<std::string, std::string>;

// Records of the tracker's REST API; integers are 64-bit.

// The body of the bundle add and delete calls.
struct ReleaseBundleMessage {
  std::string Token{};  // the signed bundle token
  std::vector<std::string> Groups{};

  bool operator==(const ReleaseBundleMessage&) const = default;
};

// Counters of one bundle over the peers of a group. Failed has no state behind it and stays 0.
struct DistributionStatus {
  std::string BundleName{};
  std::string BundleVersion{};
  int64_t DistributionsTargets = 0;
  int64_t DistributionsFinished = 0;
  int64_t DistributionsFailed = 0;
  int64_t DistributionsInprogress = 0;
  int64_t DistributionsServed = 0;

  bool operator==(const DistributionStatus&) const = default;
};

struct Bundles {
  std::vector<DistributionStatus> Bundles{};

  bool operator==(const bundles::Bundles&) const = default;
};

// A node of the group tree. A child may be absent (null); it prints as nothing.
struct GroupNode {
  std::string GroupName{};
  std::string GroupId{};
  std::vector<std::shared_ptr<GroupNode>> Children{};
  int64_t Total = 0;    // peers in the group
  int64_t Healthy = 0;  // available peers in the group

  // "name@level:{child,child}", this node at level 0, for logs.
  std::string String() const;
};

// A node of the group tree with one bundle's counters.
struct GroupRB {
  std::string GroupName{};
  std::string GroupId{};
  bundles::DistributionStatus DistributionStatus{};
  std::vector<std::shared_ptr<GroupRB>> Children{};
};

}  // namespace p2p::common::bundles
