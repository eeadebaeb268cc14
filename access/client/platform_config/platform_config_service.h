// The platform configuration service: the access client's view of the installation's platform
// configuration store, a key/value store in which each key holds one JSON text and a revision
// that grows by one with every write.
//
//   auto configs = client->NewPlatformConfigService();
//   configs->AddFactory("leader_tracker", FactoryOf<Leader>("Leader"));
//   auto entity = configs->GetConfig(ctx, "leader_tracker");        // Result<optional<...>>
//   if (entity && *entity) {
//     ConfigEntity next = **entity;
//     next.Data = MakeConfigValue<Leader>("Leader", me);     // replace, never edit
//     auto written = configs->SetConfig(ctx, next);                  // refused if outdated
//   }
//   configs->AtomicUpdate(ctx, "p2p-traffic", [&](std::shared_ptr<ConfigValue> current) {
//     auto totals = MutableValueAs<Totals>(current);                  // a private copy
//     ...; return Result<ConfigValuePtr>(current);
//   });
//
// Values are typed by the caller: a key's factory (registered before the key is used) makes an
// empty value, into which the service decodes the stored JSON. Reads go through a cache of
// decoded values with their revisions (platform_config_cache.h), filled on a miss by one GetConfig
// call; an absent key is not cached, so every read of it calls the store. A write sends the
// value's JSON with revision = base + 1 (isSecret false); the store refuses a write that does not
// follow its revision, and on success the written object is cached at base + 1.
//
// The Data of an entity is the cached object itself, shared with every reader: it is read-only,
// and callers change an entity by replacing its Data. AtomicUpdate hands `apply` a private copy,
// decoded again from the JSON of the cached value (the revision the store last confirmed) at each
// attempt, so a change made in place reaches the cache and other readers only through a
// successful write, and a retried attempt starts again from the stored value.
//
// The constructor starts the change-stream reader under its context: each subscription empties
// the cache and lives at most one resubscribe cycle; UPDATE events put a freshly decoded value at
// the event's revision (whatever the cached one), FULL_INVALIDATION empties the cache; every event
// is handed to each change consumer through a queue of that consumer's own, so a consumer sees
// events in the order they came and one that blocks holds up only itself. The reader ends when
// its context ends or the service is destroyed; reads and writes still work afterwards.
// Destroying the service ends the reader (its context, which consumers get, ends with it) and
// waits until every consumer has handled the events queued for it, so consumers must return once
// their context has ended. No log line of this service prints a stored value or a decoder's
// excerpt of one.
//
// Thread safety: every operation may be called from any task, registrations included (the
// factory table and the consumer list sit under one read-write lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "access/client/connection/grpc_client.h"
#include "access/client/join/credentials.h"
#include "access/client/logging/logger.h"
#include "access/client/platform_config/platform_config_cache.h"
#include "access/client/platform_config/platform_config_client.h"
#include "access/client/rpc/stream_policy.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "commons/utils/jobutil/backoff.h"

namespace access_client::platform_config {

// The longest life of one change-stream subscription (also the router-mode client's cycle).
inline constexpr commons::Duration kDefaultResubscribeCycle = rpc::kDefaultResubscribeCycle;
inline constexpr commons::Duration kDefaultRetryPollInterval = std::chrono::milliseconds(100);
inline constexpr commons::Duration kDefaultRetryDeadline = std::chrono::seconds(60);
using rpc::kSubscribeBackoffFactor;
using rpc::kSubscribeBackoffInitialDelay;
using rpc::kSubscribeBackoffMaxDelay;
inline constexpr std::string_view kPlatformConfigStreamName = "platform config change events";

// An entry of the store: what GetConfig returns and SetConfig takes. Only the service sets the
// revision (from a read); an entity a caller makes carries 0.
class ConfigEntity {
 public:
  ConfigEntity() = default;
  ConfigEntity(std::string key, ConfigValuePtr data)
      : ConfigKey(std::move(key)), Data(std::move(data)) {}

  std::string ConfigKey;
  // A shared read-only view of the value; null: the store holds no value.
  ConfigValuePtr Data;

  int64_t Revision() const { return revision; }

 private:
  friend class PlatformConfigServiceImpl;
  // In-memory stores of tests hand out revisions as the real store does.
  friend struct ConfigEntityTestAccess;
  int64_t revision = 0;
};

// Given a private copy of the current value (null: none), the new value, or an error that ends
// the update.
using Apply = std::function<commons::Result<ConfigValuePtr>(std::shared_ptr<ConfigValue> current)>;
// Called with the reader's context for every change event, one event at a time.
using ChangeConsumer = std::function<void(const commons::Context&, const AffectedConfigsResponse&)>;

class PlatformConfigService {
 public:
  virtual ~PlatformConfigService() = default;
  // Appends the consumer (the same one may be added twice).
  virtual void AddChangeConsumer(ChangeConsumer consumer) = 0;
  // Registers the key's factory, replacing an earlier one.
  virtual void AddFactory(const std::string& key, ConfigFactory factory) = 0;
  // Read-modify-write of the key until it succeeds, `apply` fails (its error, at once) or the
  // retry deadline passes ("<deadline error>. last error: <last attempt's error>").
  virtual commons::Status AtomicUpdate(const commons::Context& ctx, const std::string& key,
                                       Apply apply) = 0;
  // The key's entity; fails with "no factory for key : <key>", the store's error or the
  // decoder's. No entry and no error is allowed (a variant that keeps nothing answers so).
  virtual commons::Result<std::optional<ConfigEntity>> GetConfig(const commons::Context& ctx,
                                                                 const std::string& key) = 0;
  // Writes the entity's Data based on its revision; "input data is based on old revision",
  // without a call, when the cached revision is newer.
  virtual commons::Status SetConfig(const commons::Context& ctx, const ConfigEntity& entity) = 0;
};

using PlatformConfigServicePtr = std::shared_ptr<PlatformConfigService>;

// The retry routine's sink over the access client's logger: trace is always enabled and is
// written at debug level.
class TraceLoggerWrapper final : public commons::log::TraceLogger {
 public:
  explicit TraceLoggerWrapper(logging::LoggerPtr logger) : logger_(std::move(logger)) {}
  bool IsTraceEnabled() const override { return true; }
  void Log(commons::log::Level level, const commons::Context& ctx,
           const commons::LocatedFormat& format, std::span<const commons::FormatArg> args) override;

 private:
  logging::LoggerPtr logger_;
};

struct PlatformConfigOptions {
  // 0: the defaults above.
  commons::Duration resubscribeCycle{0};
  commons::Duration retryPollInterval{0};
  commons::Duration retryDeadline{0};
  // The access client's logger; null: the process-wide one (logging::GetLogger()).
  logging::LoggerPtr logger{};
  // The wait between failing subscriptions; Context::SleepFor when empty.
  commons::jobutil::BackoffSleeper sleep{};
};

// The service over any resource client (tests give fakes); starts the reader under `ctx`.
// `credentials` is not read: the client carries the admin token.
PlatformConfigServicePtr NewPlatformConfigServiceWithClient(
    const commons::Context& ctx, join::AuthProviderCredentialsPtr credentials,
    PlatformConfigClientProducer clientProducer, PlatformConfigOptions options);

}  // namespace access_client::platform_config
