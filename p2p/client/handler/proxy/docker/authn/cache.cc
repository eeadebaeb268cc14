#include "p2p/client/handler/proxy/docker/authn/cache.h"

#include <functional>
#include <utility>

namespace p2p::client::handler::proxy::docker::authn {
namespace {

struct KeyHash {
  size_t operator()(const Key& key) const {
    return std::hash<std::string>()(key.AuthHeader) * 31 + std::hash<std::string>()(key.Uri);
  }
};

class CacheImpl final : public Cache {
 public:
  CacheImpl(commons::log::LoggerPtr logger, p2p::client::config::ServicePtr cfg,
        cachebase::WallClock now)
      : authenticationCache(cfg->GetConfig()->GetAuthnLruCacheSize(), cfg,
                            &p2p::common::config::ClientConfig::GetAuthnCacheExpiry, std::move(now)),
        logger(std::move(logger)) {}

  void Add(const commons::Context&, const Key& key, Response response) override {
    authenticationCache.Store(key, std::move(response));
  }

  std::optional<Response> Get(const commons::Context&, const Key& key) override {
    auto found = authenticationCache.Lookup(key, cachebase::MissRule::kRemove);
    if (!found.value) return std::nullopt;
    found.value->cachedAt = found.cachedAt;
    return std::move(found.value);
  }

 private:
  cachebase::LifetimeCache<Key, Response, KeyHash> authenticationCache;
  commons::log::LoggerPtr logger;
};

}  // namespace

CachePtr NewCache(commons::log::LoggerPtr logger, p2p::client::config::ServicePtr cfg,
                  cachebase::WallClock now) {
  return std::make_shared<CacheImpl>(std::move(logger), std::move(cfg), std::move(now));
}

}  // namespace p2p::client::handler::proxy::docker::authn
