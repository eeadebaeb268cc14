#include "p2p/client/handler/proxy/docker/manifest/cache.h"

#include <functional>
#include <utility>

#include <fmt/chrono.h>

#include "commons/base/format.h"

namespace p2p::client::handler::proxy::docker::manifest {
namespace {

struct CacheKeyHash {
  size_t operator()(const CacheKey& key) const {
    return std::hash<std::string>()(key.Authorization) * 31 + std::hash<std::string>()(key.Uri);
  }
};

std::string WallText(cachebase::WallTime at) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000 UTC",
                     std::chrono::time_point_cast<std::chrono::microseconds>(at));
}

class CacheImpl final : public Cache {
 public:
  CacheImpl(commons::log::LoggerPtr logger, p2p::client::config::ServicePtr cfg,
        cachebase::WallClock now)
      : cfg(cfg),
        manifestCache(cfg->GetConfig()->GetManifestLruCacheSize(), cfg,
                      &p2p::common::config::ClientConfig::GetManifestCacheExpiry, std::move(now)),
        logger(std::move(logger)) {}

  void Add(const commons::Context&, const CacheKey& key, Data data) override {
    manifestCache.Store(key, std::move(data));
  }

  std::optional<Data> Get(const commons::Context& ctx, const CacheKey& key) override {
    auto found = manifestCache.Lookup(key, cachebase::MissRule::kKeep);
    if (!found.value) return std::nullopt;
    logger->Debugfc(ctx, "expiry set to %s, now is %s, cached at is %s",
                    commons::FormatDuration(found.lifetime), WallText(found.now),
                    WallText(found.cachedAt));
    found.value->cachedAt = found.cachedAt;
    return std::move(found.value);
  }

 private:
  p2p::client::config::ServicePtr cfg;
  cachebase::LifetimeCache<CacheKey, Data, CacheKeyHash> manifestCache;
  commons::log::LoggerPtr logger;
};

}  // namespace

CachePtr NewCache(commons::log::LoggerPtr logger, p2p::client::config::ServicePtr cfg,
                  cachebase::WallClock now) {
  return std::make_shared<CacheImpl>(std::move(logger), std::move(cfg), std::move(now));
}

}  // namespace p2p::client::handler::proxy::docker::manifest
