#include "access/client/system/config_service.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "access/client/models/json_fields.h"
#include "access/client/models/service_version.h"
#include "access/client/rest/client_base.h"
#include "access/client/utils/expiring_map.h"
#include "access/client/utils/process_slot.h"

namespace access_client::system {

void from_json(const nlohmann::json& j, SharedConfig& c) {
  models::ReadIfPresent(j, "token_minimum_revocable_expiry",
                        c.TokenRevocableExpiryThresholdSeconds);
}

namespace {

constexpr const char* kSharedConfigKey = "sharedConf";
constexpr const char* kSharedConfigPath = "/api/v1/config/shared";
constexpr commons::Duration kDefaultCacheTime = std::chrono::hours(1);

using TraceIdSupplierPtr = std::shared_ptr<const traceid_appender::TraceIdSupplier>;

class SharedConfigFetcher {
 public:
  virtual ~SharedConfigFetcher() = default;
  virtual commons::Result<int64_t> getSharedConfigFromServer(const commons::Context& ctx) = 0;
};

class DefaultConfigFetcher final : public SharedConfigFetcher {
 public:
  DefaultConfigFetcher(TraceIdSupplierPtr supplier,
                       std::shared_ptr<const join::AccessHttpProvider> provider)
      : traceIdSupplier(std::move(supplier)),
        accessHttpProvider(std::move(provider)),
        rest(rest::NewAccessClientBase()) {}

  commons::Result<int64_t> getSharedConfigFromServer(const commons::Context& ctx) override {
    auto headers = rest::AppendTraceId(ctx, traceIdSupplier.get(), {});
    headers.Set("User-Agent", models::AgentText());
    SharedConfig shared;
    auto found = rest->Find(ctx, accessHttpProvider->GetAccessUrl() + kSharedConfigPath,
                            *accessHttpProvider->GetHttpClient(), std::move(headers),
                            rest::Into(shared).get());
    if (!found) return commons::Unexpected(found.error());
    return shared.TokenRevocableExpiryThresholdSeconds;
  }

 private:
  TraceIdSupplierPtr traceIdSupplier;
  std::shared_ptr<const join::AccessHttpProvider> accessHttpProvider;
  // Adds no trace header of its own: the fetcher does.
  rest::ClientBasePtr rest;
};

class ConfigServiceImpl final : public ConfigService {
 public:
  ConfigServiceImpl(std::shared_ptr<const join::AccessHttpProvider> provider,
                    TraceIdSupplierPtr supplier, commons::Duration cacheTime,
                    tarvoskit::lru::NowFunc now)
      : accessHttpProvider(provider),
        traceIdSupplier(supplier),
        sharedConfigCache(
            {.expiry = cacheTime, .sweep_interval = cacheTime, .now = std::move(now)}),
        fetcher(std::make_unique<DefaultConfigFetcher>(std::move(supplier), std::move(provider))) {}

  commons::Result<int64_t> GetSharedConfig(const commons::Context& ctx) override {
    if (auto cached = sharedConfigCache.Get(kSharedConfigKey)) return *cached;
    auto fetched = fetcher->getSharedConfigFromServer(ctx);
    if (!fetched) return commons::Unexpected(fetched.error());
    sharedConfigCache.Set(kSharedConfigKey, *fetched);
    return *fetched;
  }

 private:
  std::shared_ptr<const join::AccessHttpProvider> accessHttpProvider;
  TraceIdSupplierPtr traceIdSupplier;
  utils::ExpiringMap<std::string, int64_t> sharedConfigCache;
  std::unique_ptr<SharedConfigFetcher> fetcher;
};

utils::ProcessSlot<ConfigService>& configServiceInstance() {
  static auto* slot = new utils::ProcessSlot<ConfigService>;
  return *slot;
}

}  // namespace

std::shared_ptr<ConfigService> NewConfigService(
    std::shared_ptr<const join::AccessHttpProvider> provider,
    const traceid_appender::TraceIdSupplier* traceIdSupplier, commons::Duration cacheTime,
    tarvoskit::lru::NowFunc now) {
  return configServiceInstance().GetOrCreate([&]() -> std::shared_ptr<ConfigService> {
    if (cacheTime == commons::Duration::zero()) cacheTime = kDefaultCacheTime;
    TraceIdSupplierPtr supplier;
    if (traceIdSupplier != nullptr) {
      supplier = std::make_shared<const traceid_appender::TraceIdSupplier>(*traceIdSupplier);
    }
    return std::make_shared<ConfigServiceImpl>(std::move(provider), std::move(supplier), cacheTime,
                                               std::move(now));
  });
}

void ResetConfigService() { configServiceInstance().Reset(); }

}  // namespace access_client::system
