// The authentication cache: Depotry's answers to registry base checks, token requests and
// manifest HEADs, per {Authorization value, request target without its query}.
//
// Capacity `authnLruCacheSize` (read once, here), lifetime `authnCacheExpiryMins` and the bypass
// `skipDockerCache` (read at every Get). A Get that cannot serve a key removes it. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commons/base/context.h"
#include "commons/http/header/header.h"
#include "commons/log/logger.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/handler/proxy/docker/cachebase/lifetime_cache.h"

namespace p2p::client::handler::proxy::docker::authn {

struct Key {
  std::string AuthHeader;
  std::string Uri;

  bool operator==(const Key&) const = default;
};

struct Response {
  std::string Body;
  commons::http::header::Header Headers;
  int32_t Status = 0;
  cachebase::WallTime cachedAt{};
};

class Cache {
 public:
  virtual ~Cache() = default;
  // Stores copies of both, stamped now.
  virtual void Add(const commons::Context& ctx, const Key& key, Response response) = 0;
  // A copy of a live entry.
  virtual std::optional<Response> Get(const commons::Context& ctx, const Key& key) = 0;
};
using CachePtr = std::shared_ptr<Cache>;

CachePtr NewCache(commons::log::LoggerPtr logger, p2p::client::config::ServicePtr cfg,
                  cachebase::WallClock now = nullptr);

}  // namespace p2p::client::handler::proxy::docker::authn
