#include "p2p/common/bundles/release_bundle_map_impl.h"

#include <mutex>

#include "commons/base/format.h"

namespace p2p::common::bundles {

ReleaseBundleMapImpl::ReleaseBundleMapImpl(
    ReleaseBundleFinishedTestingFunc releaseBundleFinishedTestingFunc)
    : releaseBundleFinishedTestingFunc_(std::move(releaseBundleFinishedTestingFunc)) {}

commons::Result<bool> ReleaseBundleMapImpl::AttemptToStoreBundleToAdd(
    bundles::InternalBundleDescriptorPtr newBundle) {
  return Transition(std::move(newBundle), /*deleting=*/false);
}

commons::Result<bool> ReleaseBundleMapImpl::AttemptToStoreBundleToDelete(
    bundles::InternalBundleDescriptorPtr newBundle) {
  return Transition(std::move(newBundle), /*deleting=*/true);
}

commons::Result<bool> ReleaseBundleMapImpl::Transition(bundles::InternalBundleDescriptorPtr newBundle,
                                                       bool deleting) {
  // An add replaces a held delete once the bundle is gone everywhere (Unknown); a delete replaces
  // a held add once it is complete everywhere (Done).
  const bundles::Action replaces = deleting ? bundles::Action::Add : bundles::Action::Delete;
  const bundles::State finished = deleting ? bundles::State::Done : bundles::State::Unknown;
  if (!newBundle) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "release bundle descriptor is missing"));
  }
  std::unique_lock lock(releaseBundlesLock_);
  auto it = releaseBundles_.find(newBundle->Id);
  if (it == releaseBundles_.end()) {
    if (deleting) {
      return commons::Unexpected(commons::Errorf(
          commons::kinds::kFailedPrecondition,
          "cannot perform Delete bundle %s: no previous Add bundle action was performed",
          newBundle->Id));
    }
    std::string id = newBundle->Id;
    releaseBundles_.emplace(std::move(id), std::move(newBundle));
    return true;
  }
  if (it->second->Action != replaces) return false;
  if (auto done = releaseBundleFinishedTestingFunc_(newBundle->Id, finished); !done) {
    return commons::Unexpected(done.error());
  }
  it->second = std::move(newBundle);
  return true;
}

void ReleaseBundleMapImpl::Delete(std::string_view bundleId) {
  std::unique_lock lock(releaseBundlesLock_);
  if (auto it = releaseBundles_.find(bundleId); it != releaseBundles_.end()) {
    releaseBundles_.erase(it);
  }
}

std::vector<bundles::InternalBundleDescriptorPtr> ReleaseBundleMapImpl::GetBundlesSnapshot() const {
  std::shared_lock lock(releaseBundlesLock_);
  std::vector<bundles::InternalBundleDescriptorPtr> out;
  out.reserve(releaseBundles_.size());
  for (const auto& [id, bundle] : releaseBundles_) out.push_back(bundle);
  return out;
}

std::unique_ptr<ReleaseBundleMap> NewReleaseBundleMap(
    ReleaseBundleFinishedTestingFunc releaseBundleFinishedTestingFunc) {
  return std::make_unique<ReleaseBundleMapImpl>(std::move(releaseBundleFinishedTestingFunc));
}

}  // namespace p2p::common::bundles
