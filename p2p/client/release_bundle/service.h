// The release-bundle service: acts on the bundles the tracker announces in its availability
// replies. An added bundle's files are fetched from the peer network into the cache ahead of
// demand, several at a time under one time-out; a deleted bundle's files and records are removed.
// The release-bundle map remembers what was acted on, so a bundle announced in every later reply
// is acted on once.
//
//   auto bundles = NewService(*bearer, downloadSend, storage, keys, config, bundleMap);
//   tracker->SetReleaseBundleConsumer(ctx, [bundles](auto& ctx, auto d) {
//     bundles->ProcessDistributedReleaseBundle(ctx, d);
//   });
//
// ProcessDistributedReleaseBundle runs on the heartbeat's task, so it must not wait for
// downloads: an Add stores the bundle in the map on the caller's task and hands the files to the
// workers from a task of its own; a Delete removes the files before it returns (that is quick).
// A pre-fetch that failed or timed out stays stored as Add: the bundle is fetched again only
// after a Delete and a new Add. The map lives in memory only.
//
// Threads: ProcessDistributedReleaseBundle may be called from any task. Destroying the service
// ends every pre-fetch still running and waits for its tasks.
#pragma once

#include <cstdint>
#include <memory>

#include "commons/base/context.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/peer/download/send/service.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/common/bundles/release_bundle_map.h"
#include "p2p/common/logging/logging.h"

namespace p2p::client::key {
class Service;
}

namespace p2p::client::release_bundle {

class Service {
 public:
  virtual ~Service() = default;
  // Add pre-fetches, Delete removes, any other action does nothing. Errors are logged only.
  virtual void ProcessDistributedReleaseBundle(
      const commons::Context& ctx, common::bundles::InternalBundleDescriptorPtr descriptor) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// Seams for tests.
struct Options {
  // The bundle's time-out is the setting divided by this (tests shorten minutes to milliseconds).
  int64_t timeoutDivisor = 1;
};

// Logs through the bearer's "release-bundle-service". The map is the process's one map, shared
// with the readers of the stored bundles.
ServicePtr NewService(const common::LoggerBearer& bearer,
                      peer::download::send::ServicePtr downloadSendService,
                      storage::file::BitfieldStorageServicePtr storageService,
                      std::shared_ptr<const key::Service> keyService,
                      config::ServicePtr configService,
                      std::shared_ptr<common::bundles::ReleaseBundleMap> releaseBundlesMap,
                      Options options = {});

}  // namespace p2p::client::release_bundle
