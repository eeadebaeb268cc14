#include "p2p/client/handler/proxy/docker/authz/cache.h"

#include <utility>

#include "p2p/common/sanitize_wrapper/sanitize_wrapper.h"

namespace p2p::client::handler::proxy::docker::authz {
namespace {

using p2p::common::authentication::PathToken;

class CacheImpl final : public Cache {
 public:
  CacheImpl(commons::log::LoggerPtr logger, p2p::client::config::ServicePtr cfg,
        cachebase::WallClock now)
      : headerToToken(cfg->GetConfig()->GetAuthzLruCacheSize(), cfg,
                      &p2p::common::config::ClientConfig::GetAuthzCacheExpiry, std::move(now)),
        logger(std::move(logger)) {}

  std::optional<PathToken> Get(const commons::Context&, const std::string& key) override {
    auto found = headerToToken.Lookup(key, cachebase::MissRule::kRemove);
    if (!found.value) return std::nullopt;
    return std::move(found.value);
  }

  void Populate(const commons::Context& ctx, std::string_view authorization,
                std::string_view validFor, std::string_view token) override {
    if (validFor.empty() || token.empty()) {
      logger->Infofc(ctx, "No token to populate");
      return;
    }
    headerToToken.StoreAll([&](auto store) {
      size_t start = 0;
      while (true) {
        size_t end = validFor.find(';', start);
        std::string_view piece = validFor.substr(start, end == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : end - start);
        size_t slash = piece.rfind('/');
        std::string_view name = slash == std::string_view::npos ? piece : piece.substr(slash + 1);
        std::string key(authorization);
        key += p2p::common::sanitize_wrapper::Path(name);
        store(key, PathToken{std::string(token), std::string(piece)});
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
    });
  }

 private:
  cachebase::LifetimeCache<std::string, PathToken> headerToToken;
  commons::log::LoggerPtr logger;
};

}  // namespace

CachePtr NewCache(commons::log::LoggerPtr logger, p2p::client::config::ServicePtr cfg,
                  cachebase::WallClock now) {
  return std::make_shared<CacheImpl>(std::move(logger), std::move(cfg), std::move(now));
}

}  // namespace p2p::client::handler::proxy::docker::authz
