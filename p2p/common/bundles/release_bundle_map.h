// The last accepted descriptor of every release bundle, by id ("name:version"), and the rule that
// decides whether a new add or delete may take its place:
//
//   held now   add arrives                         delete arrives                      Delete(id)
//   nothing    stored, true                        error: no previous add              nothing
//   an add     false (already under way)           callback(id, Done): stored, true    removed
//   a delete   callback(id, Unknown): stored, true false (already under way)          removed
//
// A failing callback leaves the table as it was and its error comes back unchanged. True tells the
// caller to carry the operation out; false without an error means it is under way or done.
//
// Thread safety: any task may call any operation. One reader/writer lock covers the table for the
// whole of each operation, and the callback runs inside the write lock, so a transition and its
// test never interleave with another transition. The callback must therefore not call back into
// the same map (it would wait on its own lock forever) and should return quickly. Descriptors are
// shared with the callers that stored them and with every snapshot, and only read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "p2p/common/bundles/release_bundle.h"

namespace p2p::common::bundles {

// Whether the previous operation on the bundle has finished in the given state: no error means
// finished.
using ReleaseBundleFinishedTestingFunc =
    std::function<commons::Status(const std::string& bundleId, bundles::State state)>;

class ReleaseBundleMap {
 public:
  virtual ~ReleaseBundleMap() = default;

  virtual commons::Result<bool> AttemptToStoreBundleToAdd(
      bundles::InternalBundleDescriptorPtr newBundle) = 0;
  // Fails with "cannot perform Delete bundle %s: no previous Add bundle action was performed"
  // when nothing is held under the id.
  virtual commons::Result<bool> AttemptToStoreBundleToDelete(
      bundles::InternalBundleDescriptorPtr newBundle) = 0;
  // Forgets the id, so that a later add is stored afresh without asking the callback.
  virtual void Delete(std::string_view bundleId) = 0;
  // The held descriptors, in no defined order; the list is the caller's own.
  virtual std::vector<bundles::InternalBundleDescriptorPtr> GetBundlesSnapshot() const = 0;
};

std::unique_ptr<ReleaseBundleMap> NewReleaseBundleMap(
    ReleaseBundleFinishedTestingFunc releaseBundleFinishedTestingFunc);

}  // namespace p2p::common::bundles
