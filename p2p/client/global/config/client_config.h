// The peer's configuration as every component reads it: one composite over the static part
// (static/static_config.h, read at start-up) and the dynamic part (the managed configuration
// that the tracker distributes, p2p/common/config/client_config.h).
//
// Each operation is answered by the part that owns its key. The composite is also the shared
// library's CommonConfig (and LogConfig), the static ClientConfig and, with the reading rules
// below, the dynamic ClientConfig, so it can be handed to anything that takes those. Where the
// raw managed part is wanted (the lean tracker), take GetDynamicConfig.
//
// Defaults: every read applies its default where the value is empty. Beyond the shared dynamic
// record's own rule (an integer reads its default only at exactly 0), the composite reads every
// count, size and capacity of the dynamic part at 0 or less as its default, so a negative value
// in a managed document can never reach a worker pool, a queue or a retry loop:
// authnLruCacheSize, authzLruCacheSize, manifestLruCacheSize, clientsHeapPiecesCacheMax,
// numberOfDownloadToRecalculate, maximumFilesToKeep, maximumMbToKeep, maximumNumberOfCallRetries,
// maximumPeersToServe (its derived default uses the corrected worker count),
// numberOfDownloadFromPeerWorkers, numberOfDownloadFromTrackerWorkers,
// numberOfDownloadReleaseBundleWorkers, streamShuffleWindowSize and subpieceSizeKb.
// excludeTrackersFactor is clamped to [0, 1] (not-a-number reads 0). Rate limits keep their
// rule: 0 or less means no limit. GetDynamicConfig hands out the dynamic part unchanged.
//
// Threads: a composite never changes after it is made (the static part's two self addresses
// aside, see static_config.h); every getter is safe from any thread and cheap enough for each
// piece and each request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commons/base/duration.h"
#include "p2p/client/global/config/static/static_config.h"
#include "p2p/common/config/client_config.h"
#include "p2p/common/config/common_config.h"

namespace p2p::client::config {

using p2p::common::GenericLogConfigAdapter;
using p2p::common::config::RawTranslator;

// The managed part as the tracker sent it.
using DynamicConfigPtr = std::shared_ptr<const p2p::common::config::ClientConfig>;

// The dynamic part's operations come with its interface, answered by the rules above.
class ClientConfig : public p2p::common::config::CommonConfig,
                     public static_config::ClientConfig,
                     public p2p::common::config::ClientConfig {
 public:
  // Declared by CommonConfig and by the static interface; one answer for both.
  GenericLogConfigAdapter GetApplicationLogConfig() const override = 0;
  commons::log::LoggerLevel GetLogLevel() const override = 0;
  GenericLogConfigAdapter GetMetricsLogConfig() const override = 0;
  GenericLogConfigAdapter GetRequestLogConfig() const override = 0;
  GenericLogConfigAdapter GetTrafficLogConfig() const override = 0;
  std::string GetDepotryUrl() const override = 0;
  std::string GetDepotryUrlCore() const override = 0;
  std::string GetDepotryUrlExtension() const override = 0;
  int64_t GetHttpClientMaxConnections() const override = 0;
  std::string GetJoinKey() const override = 0;
  std::string GetParentGroup() const override = 0;
  std::string GetSelfGroup() const override = 0;

  // Declared by CommonConfig and by the dynamic part's interface.
  int64_t GetMaximumPeersToServe() const override = 0;
  commons::Duration GetMinimumPeerUnavailableLeeway() const override = 0;
  int64_t GetSubpieceSize() const override = 0;
  int64_t GetUploadRateLimit() const override = 0;

  // The two parts as they are: the one shared static record, and the dynamic part unchanged.
  virtual static_config::ClientConfigPtr GetStaticConfig() const = 0;
  virtual DynamicConfigPtr GetDynamicConfig() const = 0;
};
using ClientConfigPtr = std::shared_ptr<const ClientConfig>;

// A composite over the two parts. A null static part stands for an empty record (every read its
// default, folders empty); a null dynamic part for an empty managed document.
ClientConfigPtr NewClientConfig(static_config::ClientConfigPtr staticPart,
                                DynamicConfigPtr dynamicPart);

// The dynamic part the peer starts with until the tracker sends one: every value unset except
// maximumFilesToKeep and maximumMbToKeep, at their largest values, so that the state store
// prunes nothing until the managed limits arrive.
std::shared_ptr<const p2p::common::config::ClientConfigImpl> NewProvisionalDynamicConfig();

}  // namespace p2p::client::config
