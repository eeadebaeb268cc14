// The manifest cache: decoded manifests with Depotry's headers, per {Authorization value, request
// target}.
//
// Capacity `manifestLruCacheSize` (read once, here), lifetime `manifestCacheExpiryMins` and the
// bypass `skipDockerCache` (read at every Get). An expired entry is never served but stays until
// it is evicted or replaced. Safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "commons/base/context.h"
#include "commons/http/header/header.h"
#include "commons/log/logger.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/handler/proxy/docker/cachebase/lifetime_cache.h"

namespace p2p::client::handler::proxy::docker::manifest {

struct CacheKey {
  std::string Authorization;
  std::string Uri;

  bool operator==(const CacheKey&) const = default;
};

struct Data {
  std::string Content;
  commons::http::header::Header Headers;  // without Content-Length
  cachebase::WallTime cachedAt{};
};

class Cache {
 public:
  virtual ~Cache() = default;
  // Stores the entry stamped now.
  virtual void Add(const commons::Context& ctx, const CacheKey& key, Data data) = 0;
  virtual std::optional<Data> Get(const commons::Context& ctx, const CacheKey& key) = 0;
};
using CachePtr = std::shared_ptr<Cache>;

CachePtr NewCache(commons::log::LoggerPtr logger, p2p::client::config::ServicePtr cfg,
                  cachebase::WallClock now = nullptr);

}  // namespace p2p::client::handler::proxy::docker::manifest
