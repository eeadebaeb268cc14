// The docker Service: the highest version tag of an image among the release bundles the peer
// knows. It only reads snapshots of the release-bundle map, so it is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "p2p/common/bundles/release_bundle_map.h"

namespace p2p::client::service::docker {

class Service {
 public:
  virtual ~Service() = default;
  // Over every bundle file whose repository path begins with `image` and continues (after one
  // optional "/") with "<version>/...": the highest strict semantic version by precedence, in
  // its written form; "0.0.0" when there is none. Of versions of equal precedence the first met
  // is kept.
  virtual std::string ReleaseBundleLatest(std::string_view image) const = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// `releaseBundleMap` must outlive the service.
ServicePtr NewService(const p2p::common::bundles::ReleaseBundleMap& releaseBundleMap);

}  // namespace p2p::client::service::docker
