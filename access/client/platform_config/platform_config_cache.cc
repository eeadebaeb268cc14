#include "access/client/platform_config/platform_config_cache.h"

#include <mutex>

#include "access/client/utils/expiring_map.h"
#include "commons/base/format.h"

namespace access_client::platform_config {
namespace {

constexpr commons::Duration kDefaultDuration = std::chrono::seconds(300);

class PlatformConfigCacheImpl final : public PlatformConfigCache {
 public:
  PlatformConfigCacheImpl(logging::LoggerPtr logger, LoadConfig loadConfig,
                          commons::Duration duration, tarvoskit::lru::NowFunc now)
      : configCache({.expiry = duration, .sweep_interval = duration, .now = std::move(now)}),
        loadConfig(std::move(loadConfig)),
        logger(std::move(logger)) {}

  void Clean() override { configCache.Clear(); }

  commons::Result<ConfigDataPtr> GetConfig(const commons::Context& ctx, const std::string& key,
                                           const ConfigFactory& factory) override {
    if (!factory) return commons::Unexpected(commons::Errorf("no factory for key : %s", key));
    if (auto cached = configCache.Get(key)) {
      Logger()->Debugf(ctx, "Config found in cache: %v", **cached);
      return *cached;
    }
    auto loaded = loadConfig(ctx, key);
    if (!loaded) return commons::Unexpected(loaded.error());
    if (loaded->Text.empty()) {
      return std::make_shared<const ConfigData>(ConfigData{nullptr, loaded->Revision});
    }
    std::unique_ptr<ConfigValue> value = factory();
    if (value == nullptr)
      return commons::Unexpected(commons::Errorf("no factory for key : %s", key));
    if (auto decoded = value->FromJson(loaded->Text); !decoded) {
      return commons::Unexpected(decoded.error());
    }
    auto data = std::make_shared<const ConfigData>(
        ConfigData{ConfigValuePtr(std::move(value)), loaded->Revision});
    // An event stored while the load ran is newer than what the load read.
    SetUnlessNewer(key, data);
    return data;
  }

  void StoreConfig(const commons::Context& ctx, const std::string& key, ConfigValuePtr value,
                   int64_t revision) override {
    {
      std::lock_guard lock(storeMu);
      configCache.Set(key,
                      std::make_shared<const ConfigData>(ConfigData{std::move(value), revision}));
    }
    Logger()->Debugf(ctx, "Config added to cache: %v", key);
  }

  bool StoreConfigUnlessNewer(const commons::Context& ctx, const std::string& key,
                              ConfigValuePtr value, int64_t revision) override {
    if (!SetUnlessNewer(
            key, std::make_shared<const ConfigData>(ConfigData{std::move(value), revision}))) {
      return false;
    }
    Logger()->Debugf(ctx, "Config added to cache: %v", key);
    return true;
  }

 private:
  bool SetUnlessNewer(const std::string& key, ConfigDataPtr data) {
    std::lock_guard lock(storeMu);
    if (auto cached = configCache.Get(key); cached && (*cached)->Revision > data->Revision) {
      return false;
    }
    configCache.Set(key, std::move(data));
    return true;
  }

  logging::LoggerPtr Logger() const { return logger ? logger : logging::GetLogger(); }

  utils::ExpiringMap<std::string, ConfigDataPtr> configCache;
  // Makes the revision check and the store of a load or of StoreConfigUnlessNewer one step
  // against the other stores.
  std::mutex storeMu;
  LoadConfig loadConfig;
  logging::LoggerPtr logger;
};

}  // namespace

std::string JsonErrorWithoutInput(std::string_view message) {
  // The excerpt runs to the end or to "; expected ...", and may itself hold anything: cut at the
  // marker, which the fixed text before it cannot contain.
  constexpr std::string_view kMarker = "; last read: ";
  auto at = message.find(kMarker);
  return std::string(at == std::string_view::npos ? message : message.substr(0, at));
}

std::string ConfigData::ToString() const {
  // An entry without a value names its type "<nil>" in log lines.
  std::string type = Configuration ? Configuration->TypeName() : std::string("<nil>");
  return commons::Sprintf("{%s,%v}", type, Revision);
}

PlatformConfigCachePtr NewConfigLoadingCache(logging::LoggerPtr logger, LoadConfig loadConfig,
                                             commons::Duration duration,
                                             tarvoskit::lru::NowFunc now) {
  if (duration < commons::Duration::zero()) duration = kDefaultDuration;
  return std::make_unique<PlatformConfigCacheImpl>(std::move(logger), std::move(loadConfig),
                                                   duration, std::move(now));
}

}  // namespace access_client::platform_config
