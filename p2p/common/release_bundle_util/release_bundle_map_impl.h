#pragma once

#include <map>
#include <shared_mutex>

#include "p2p/common/release_bundle_util/release_bundle_map.h"

namespace p2p::common::release_bundle_util {

class ReleaseBundleMapImpl : public ReleaseBundleMap {
 public:
  explicit ReleaseBundleMapImpl(ReleaseBundleFinishedTestingFunc releaseBundleFinishedTestingFunc);

  commons::Result<bool> AttemptToStoreBundleToAdd(
      model::InternalBundleDescriptorPtr newBundle) override;
  commons::Result<bool> AttemptToStoreBundleToDelete(
      model::InternalBundleDescriptorPtr newBundle) override;
  void Delete(std::string_view bundleId) override;
  std::vector<model::InternalBundleDescriptorPtr> GetBundlesSnapshot() const override;

 private:
  commons::Result<bool> Transition(model::InternalBundleDescriptorPtr newBundle, bool deleting);

  const ReleaseBundleFinishedTestingFunc releaseBundleFinishedTestingFunc_;
  mutable std::shared_mutex releaseBundlesLock_;
  std::map<std::string, model::InternalBundleDescriptorPtr, std::less<>> releaseBundles_;
};

}  // namespace p2p::common::release_bundle_util
