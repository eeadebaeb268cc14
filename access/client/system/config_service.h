// The shared-settings service: the access service's shared settings over REST ("GET <access
// URL>/api/v1/config/shared", with User-Agent and the trace header), kept for the cache time.
// Of the settings the client uses one: the minimum expiry, in seconds, from which a token counts
// as revocable (0 when the reply lacks it).
//
// One instance per process: the first NewConfigService makes it and later calls return it,
// whatever their arguments, until ResetConfigService (the access client's Close).
//
// A failed fetch returns the REST layer's error unchanged and keeps nothing, so the next call
// asks again. Concurrent misses each ask the server.
//
// Thread safety: every operation may be called from any task.
#pragma once

#include <cstdint>
#include <memory>

#include "access/client/join/credentials.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "tarvoskit/lru/lru.h"

namespace access_client::system {

// JSON key "token_minimum_revocable_expiry".
struct SharedConfig {
  int64_t TokenRevocableExpiryThresholdSeconds = 0;
};

class ConfigService {
 public:
  virtual ~ConfigService() = default;
  // The revocable-expiry threshold in seconds.
  virtual commons::Result<int64_t> GetSharedConfig(const commons::Context& ctx) = 0;
};

// The process's service; the first call makes it with these arguments (a cache time of 0 means
// one hour; it is the entries' lifetime and the sweep interval). A null supplier adds no trace
// header; `now` is the cache's clock (the system clock when empty).
std::shared_ptr<ConfigService> NewConfigService(
    std::shared_ptr<const join::AccessHttpProvider> provider,
    const traceid_appender::TraceIdSupplier* traceIdSupplier, commons::Duration cacheTime,
    tarvoskit::lru::NowFunc now = {});

// Forgets the process's instance, so that the next NewConfigService makes a new one with an empty
// cache.
void ResetConfigService();

}  // namespace access_client::system
