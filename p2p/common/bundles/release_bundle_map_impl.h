#pragma once

#include <map>
#include <shared_mutex>

#include "p2p/common/bundles/release_bundle_map.h"

namespace p2p::common::bundles {

class ReleaseBundleMapImpl : public ReleaseBundleMap {
 public:
  explicit ReleaseBundleMapImpl(ReleaseBundleFinishedTestingFunc releaseBundleFinishedTestingFunc);

  commons::Result<bool> AttemptToStoreBundleToAdd(
      bundles::InternalBundleDescriptorPtr newBundle) override;
  commons::Result<bool> AttemptToStoreBundleToDelete(
      bundles::InternalBundleDescriptorPtr newBundle) override;
  void Delete(std::string_view bundleId) override;
  std::vector<bundles::InternalBundleDescriptorPtr> GetBundlesSnapshot() const override;

 private:
  commons::Result<bool> Transition(bundles::InternalBundleDescriptorPtr newBundle, bool deleting);

  const ReleaseBundleFinishedTestingFunc releaseBundleFinishedTestingFunc_;
  mutable std::shared_mutex releaseBundlesLock_;
  std::map<std::string, bundles::InternalBundleDescriptorPtr, std::less<>> releaseBundles_;
};

}  // namespace p2p::common::bundles
