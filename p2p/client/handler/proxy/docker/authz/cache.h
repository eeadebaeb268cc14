// The authorisation cache: the download token that came with a manifest, per blob, under the
// client's Authorization value immediately followed by the blob's file name.
//
// Capacity `authzLruCacheSize` (read once, here), lifetime `authzCacheExpiryMins` and the bypass
// `skipDockerCache` (read at every Get). A Get that cannot serve a key removes it. Safe from any
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/log/logger.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/handler/proxy/docker/cachebase/lifetime_cache.h"
#include "p2p/common/authentication/peer_auth_service.h"

namespace p2p::client::handler::proxy::docker::authz {

struct ExpiresPathToken {
  cachebase::WallTime cachedAt{};
  p2p::common::authentication::PathToken pathToken;
};

class Cache {
 public:
  virtual ~Cache() = default;
  // An empty path token when nothing live is held.
  virtual std::optional<p2p::common::authentication::PathToken> Get(const commons::Context& ctx,
                                                                    const std::string& key) = 0;
  // One entry per ";"-separated path of `validFor`, keyed by `authorization` followed by the
  // sanitised text after the path's last "/", each holding `token` and its whole path. An empty
  // `validFor` or `token` stores nothing ("No token to populate").
  virtual void Populate(const commons::Context& ctx, std::string_view authorization,
                        std::string_view validFor, std::string_view token) = 0;
};
using CachePtr = std::shared_ptr<Cache>;

CachePtr NewCache(commons::log::LoggerPtr logger, p2p::client::config::ServicePtr cfg,
                  cachebase::WallClock now = nullptr);

}  // namespace p2p::client::handler::proxy::docker::authz
