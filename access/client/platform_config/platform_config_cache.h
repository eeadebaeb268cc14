// The loading cache of platform configuration values: decoded values of the platform
// configuration store with their revisions, filled on a miss through the loader that its owner
// (the platform configuration service) gives it.
//
// Values are typed by the caller: GetConfig takes a factory per key that makes an empty value of
// the key's type (ConfigValue: decodes from and encodes to JSON text and names its type). Callers
// read a value through ValueAs<T>, a shared read-only view of the cached object itself.
//
//   auto data = cache->GetConfig(ctx, "leader_tracker", FactoryOf<LeaderRecord>("*LeaderRecord"));
//   if (data) if (auto leader = ValueAs<LeaderRecord>(**data)) ...
//
// Decoder errors never quote the decoded text: a stored value may be a secret (the peer network's
// join key), and these errors reach log lines.
//
// Entries expire after the cache's duration (0: never) and are swept at that interval. A loader
// text that is empty is returned with its revision and not kept; a failed load or decode keeps
// nothing. Concurrent misses of one key each call the loader; the last to finish stays, unless an
// entry of a newer revision was stored meanwhile (a change event that came during the load).
//
// Thread safety: every operation may be called from any task; values are shared and immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/client/logging/logger.h"
#include "access/client/models/json_fields.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "tarvoskit/lru/lru.h"

namespace access_client::platform_config {

// A value of some key's type.
class ConfigValue {
 public:
  virtual ~ConfigValue() = default;
  // Decodes JSON text into this value.
  virtual commons::Status FromJson(std::string_view text) = 0;
  virtual commons::Result<std::string> ToJson() const = 0;
  // The name of the value's type, as the caller registered it.
  virtual const std::string& TypeName() const = 0;
};

using ConfigValuePtr = std::shared_ptr<const ConfigValue>;
using ConfigFactory = std::function<std::unique_ptr<ConfigValue>()>;

// The JSON decoder's message without the excerpt of its input that a syntax error quotes
// ("...; last read: '<input>'").
std::string JsonErrorWithoutInput(std::string_view message);

// A ConfigValue over a T that nlohmann's to_json and from_json handle.
template <class T>
class TypedConfigValue final : public ConfigValue {
 public:
  explicit TypedConfigValue(std::string typeName, T value = T())
      : typeName_(std::move(typeName)), value_(std::move(value)) {}

  commons::Status FromJson(std::string_view text) override {
    auto decoded = models::DecodeJson(text, value_);
    if (decoded) return decoded;
    return commons::Unexpected(
        commons::Error(decoded.error().kind(), JsonErrorWithoutInput(decoded.error().message())));
  }
  commons::Result<std::string> ToJson() const override {
    try {
      return nlohmann::json(value_).dump();
    } catch (const nlohmann::json::exception& e) {
      return commons::Unexpected(commons::Error(commons::kinds::kInvalidArgument, e.what()));
    }
  }
  const std::string& TypeName() const override { return typeName_; }
  const T& value() const { return value_; }
  T& mutable_value() { return value_; }

 private:
  std::string typeName_;
  T value_;
};

// Makes empty values of T named `typeName`.
template <class T>
ConfigFactory FactoryOf(std::string typeName) {
  return
      [typeName = std::move(typeName)] { return std::make_unique<TypedConfigValue<T>>(typeName); };
}

// A value of T named `typeName`, to put into an entity.
template <class T>
ConfigValuePtr MakeConfigValue(std::string typeName, T value) {
  return std::make_shared<const TypedConfigValue<T>>(std::move(typeName), std::move(value));
}

// The value as a T, sharing its object; null when there is none or it holds another type.
template <class T>
std::shared_ptr<const T> ValueAs(const ConfigValuePtr& value) {
  const auto* typed = dynamic_cast<const TypedConfigValue<T>*>(value.get());
  if (typed == nullptr) return nullptr;
  return std::shared_ptr<const T>(value, &typed->value());
}

// The same for a value that its holder may change (the private copy an update works on).
template <class T>
std::shared_ptr<T> MutableValueAs(const std::shared_ptr<ConfigValue>& value) {
  auto* typed = dynamic_cast<TypedConfigValue<T>*>(value.get());
  if (typed == nullptr) return nullptr;
  return std::shared_ptr<T>(value, &typed->mutable_value());
}

// One cached entry. Text form "{<type name>,<revision>}".
struct ConfigData {
  ConfigValuePtr Configuration;  // null: no value
  int64_t Revision = 0;

  std::string ToString() const;
};

using ConfigDataPtr = std::shared_ptr<const ConfigData>;

// The value of an entry as a T, sharing the entry's object; null when it holds none or another
// type.
template <class T>
std::shared_ptr<const T> ValueAs(const ConfigDataPtr& data) {
  if (!data) return nullptr;
  return ValueAs<T>(data->Configuration);
}

// The stored JSON text of a key and its revision.
struct LoadedConfig {
  std::string Text;
  int64_t Revision = 0;
};
using LoadConfig =
    std::function<commons::Result<LoadedConfig>(const commons::Context&, const std::string&)>;

class PlatformConfigCache {
 public:
  virtual ~PlatformConfigCache() = default;
  // Removes every entry.
  virtual void Clean() = 0;
  // The live entry of the key, else what the loader gives. Fails with "no factory for key : <key>"
  // without a factory (even for a cached key), with the loader's error, or with the decoder's.
  virtual commons::Result<ConfigDataPtr> GetConfig(const commons::Context& ctx,
                                                   const std::string& key,
                                                   const ConfigFactory& factory) = 0;
  // Keeps the value and revision under the key, replacing any entry.
  virtual void StoreConfig(const commons::Context& ctx, const std::string& key,
                           ConfigValuePtr value, int64_t revision) = 0;
  // The same, unless the key's entry holds a newer revision already (the value of a write whose
  // reply came after the change stream had delivered a later write); whether it was kept.
  virtual bool StoreConfigUnlessNewer(const commons::Context& ctx, const std::string& key,
                                      ConfigValuePtr value, int64_t revision) = 0;
};

using PlatformConfigCachePtr = std::unique_ptr<PlatformConfigCache>;

// A negative duration becomes 300 s; the duration is the entries' lifetime and the sweep interval
// (0: entries never expire, no sweep). `now` is the clock (the system clock when empty).
PlatformConfigCachePtr NewConfigLoadingCache(logging::LoggerPtr logger, LoadConfig loadConfig,
                                             commons::Duration duration,
                                             tarvoskit::lru::NowFunc now = {});

}  // namespace access_client::platform_config
