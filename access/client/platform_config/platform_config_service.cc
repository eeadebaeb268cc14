#include "access/client/platform_config/platform_config_service.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "access/client/rpc/stream_policy.h"
#include "commons/base/format.h"
#include "commons/utils/jobutil/backoff.h"
#include "commons/utils/jobutil/jobutil.h"

namespace access_client::platform_config {

namespace {

// One consumer's events, delivered in order on a thread of its own: a consumer that blocks holds
// up only itself, and never the reader. Close delivers what is queued and waits for it.
class ChangeConsumerQueue : public std::enable_shared_from_this<ChangeConsumerQueue> {
 public:
  ChangeConsumerQueue(ChangeConsumer consumer, logging::LoggerPtr logger)
      : consumer_(std::move(consumer)), logger_(std::move(logger)) {}

  void Push(const commons::Context& ctx, std::shared_ptr<const AffectedConfigsResponse> event) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.emplace_back(ctx, std::move(event));
    // The thread holds the queue, so that a consumer that drops the last owner of the service
    // (and with it this queue) can still return into its loop.
    if (!thread_.joinable()) thread_ = std::thread([self = shared_from_this()] { self->Run(); });
    cv_.notify_one();
  }

  void Close() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_one();
      thread = std::move(thread_);
    }
    if (!thread.joinable()) return;
    // Closed from inside this consumer: it ends after the call in progress.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [ctx, event] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        consumer_(ctx, *event);
      } catch (...) {
        logger_->Errorf(ctx, "platform config change consumer failed: %v",
                        commons::ErrorFromCurrentException());
      }
      lock.lock();
    }
  }

  const ChangeConsumer consumer_;
  const logging::LoggerPtr logger_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<commons::Context, std::shared_ptr<const AffectedConfigsResponse>>> queue_;
  bool closed_ = false;
  std::thread thread_;
};

std::string UpdateTypeName(int type) {
  switch (type) {
    case UNSPECIFIED:
      return "UNSPECIFIED";
    case UPDATE:
      return "UPDATE";
    case FULL_INVALIDATION:
      return "FULL_INVALIDATION";
    case KEEP_ALIVE:
      return "KEEP_ALIVE";
    default:
      return std::to_string(type);
  }
}

commons::Duration OrDefault(commons::Duration d, commons::Duration fallback) {
  return d > commons::Duration::zero() ? d : fallback;
}

// What the service, its reader and the attempts of its updates share; the attempts and the
// reader may outlive a call, so they hold it by shared ownership.
struct State {
  PlatformConfigClientProducer clientProducer;
  commons::Duration resubscribeCycle;
  logging::LoggerPtr logger;
  PlatformConfigCachePtr configCache;
  commons::Duration retryPollInterval;
  commons::Duration retryDeadline;
  commons::jobutil::BackoffSleeper sleep;

  mutable std::shared_mutex mu;  // guards the two below
  std::map<std::string, ConfigFactory, std::less<>> configFactories;
  std::vector<std::shared_ptr<ChangeConsumerQueue>> configChangeConsumers;

  ConfigFactory FactoryOf(const std::string& key) const {
    std::shared_lock lock(mu);
    auto it = configFactories.find(key);
    return it == configFactories.end() ? ConfigFactory() : it->second;
  }

  commons::Result<std::unique_ptr<PlatformConfigResourceClient>> Client(
      const commons::Context& ctx) const {
    auto client = clientProducer(ctx);
    if (!client) logger->Errorf(ctx, "Failed generating gRPC client, error: %v", client.error());
    return client;
  }

  commons::Result<LoadedConfig> Load(const commons::Context& ctx, const std::string& key) const {
    logger->Debugf(ctx, "Asking access server for configKey: %v", key);
    auto client = Client(ctx);
    if (!client) return commons::Unexpected(client.error());
    auto model = (*client)->GetConfig(ctx, key);
    if (!model) return commons::Unexpected(model.error());
    return LoadedConfig{std::move(model->config), model->revision};
  }

  commons::Status Write(const commons::Context& ctx, const std::string& key, ConfigValuePtr value,
                        int64_t base) const {
    // No value is written as JSON's null.
    std::string text = "null";
    if (value) {
      auto encoded = value->ToJson();
      if (!encoded) return commons::Unexpected(encoded.error());
      text = std::move(*encoded);
    }
    ConfigModel model{key, std::move(text), base + 1, false};
    auto client = Client(ctx);
    if (!client) return commons::Unexpected(client.error());
    if (auto written = (*client)->SetConfig(ctx, model); !written) {
      logger->Errorf(ctx, "Set config failed for: %v, error: %v", key, written.error());
      return written;
    }
    // The stream may have delivered a later write before this reply came: that one stays, or
    // the cache would fall back to a revision the store has left, and every update of the key
    // would be refused until the next subscription.
    configCache->StoreConfigUnlessNewer(ctx, key, std::move(value), base + 1);
    return {};
  }

  // A private copy of a cached value: decoded again from its JSON, so that a change made in place
  // touches nothing that others hold.
  static commons::Result<std::shared_ptr<ConfigValue>> PrivateCopy(const ConfigValuePtr& cached,
                                                                   const ConfigFactory& factory) {
    if (!cached) return std::shared_ptr<ConfigValue>();
    auto text = cached->ToJson();
    if (!text) return commons::Unexpected(text.error());
    std::shared_ptr<ConfigValue> copy = factory();
    if (!copy) return commons::Unexpected(commons::Errorf("no factory for value"));
    if (auto decoded = copy->FromJson(*text); !decoded) return commons::Unexpected(decoded.error());
    return copy;
  }

  commons::Status AtomicAttempt(const commons::Context& ctx, const std::string& key,
                                const Apply& apply) const {
    auto factory = FactoryOf(key);
    auto data = configCache->GetConfig(ctx, key, factory);
    if (!data) {
      logger->Errorf(ctx, "Could not retrieve config for key: %v, error: %v", key, data.error());
      return commons::Unexpected(data.error());
    }
    auto copy = PrivateCopy((*data)->Configuration, factory);
    if (!copy) return commons::Unexpected(copy.error());
    auto next = apply(std::move(*copy));
    if (!next) {
      logger->Errorf(ctx, "Could not assemble update config for key: %v, error: %v", key,
                     next.error());
      return commons::Unexpected(commons::jobutil::NonRetryableError(next.error()));
    }
    return Write(ctx, key, std::move(*next), (*data)->Revision);
  }

  void Process(const commons::Context& ctx, const AffectedConfigsResponse& event) const {
    std::vector<std::shared_ptr<ChangeConsumerQueue>> consumers;
    {
      std::shared_lock lock(mu);
      consumers = configChangeConsumers;
    }
    if (!consumers.empty()) {
      auto shared = std::make_shared<const AffectedConfigsResponse>(event);
      for (auto& consumer : consumers) consumer->Push(ctx, shared);
    }
    switch (event.type) {
      case UPDATE: {
        const ConfigModel& model = event.configuration;
        auto factory = FactoryOf(model.configKey);
        std::unique_ptr<ConfigValue> value = factory ? factory() : nullptr;
        if (!value) {
          logger->Debugf(ctx, "Cannot find factory for config update, ignoring. Key: %v",
                         model.configKey);
          return;
        }
        if (auto decoded = value->FromJson(model.config); !decoded) {
          logger->Warnf(ctx, "Cannot unmarshal config update. Err : %+v, Target type : %s",
                        decoded.error(), value->TypeName());
          return;
        }
        configCache->StoreConfig(ctx, model.configKey, ConfigValuePtr(std::move(value)),
                                 model.revision);
        return;
      }
      case FULL_INVALIDATION:
        configCache->Clean();
        return;
      default:
        return;
    }
  }

  // Follows the change stream until `ctx` ends or the stream is cancelled.
  void ReadChanges(const commons::Context& ctx) const {
    commons::Duration backoff{0};
    while (!ctx.Done()) {
      // Values cached before this subscription may have missed events.
      configCache->Clean();
      commons::Duration next = kSubscribeBackoffInitialDelay;
      if (backoff > commons::Duration::zero()) {
        logger->Debugf(ctx, "Subscribe to cache invalidation - backoff: %v", backoff);
        auto step = commons::jobutil::Backoff(ctx, backoff, kSubscribeBackoffFactor,
                                              kSubscribeBackoffMaxDelay, sleep);
        if (!step.status) {
          logger->Warnf(ctx, "Subscribe to cache invalidation - backoff failed: %v",
                        step.status.error());
          return;
        }
        next = step.newDelay;
      }
      auto [streamCtx, release] = commons::WithTimeout(ctx, resubscribeCycle);
      auto subscribed = Subscribe(ctx, streamCtx, next);
      release();
      if (!subscribed) return;
      backoff = *subscribed;
    }
  }

  // One subscription; the backoff before the next one, or none when the reader is to end.
  std::optional<commons::Duration> Subscribe(const commons::Context& ctx,
                                             const commons::Context& streamCtx,
                                             commons::Duration next) const {
    commons::Result<std::unique_ptr<ConfigChangeStream>> stream =
        Client(streamCtx).and_then([&](std::unique_ptr<PlatformConfigResourceClient> client) {
          return client->OnConfigAffected(streamCtx);
        });
    if (!stream) {
      logger->Errorf(ctx, "Failed generating config update stream, error: %v, resubscribing...",
                     stream.error());
      return next;
    }
    for (bool first = true;; first = false) {
      if (ctx.Done()) return std::nullopt;
      auto item = (*stream)->Recv();
      if (!item) {
        if (!rpc::ShouldResubscribeOnAffectedRecvError(streamCtx, *logger, item.error(),
                                                       kPlatformConfigStreamName)) {
          return std::nullopt;
        }
        logger->Debugf(ctx, "Resubscribing to stream...");
        // Waits grow only while subscriptions fail before their first item.
        return first ? next : commons::Duration::zero();
      }
      logger->Debugf(ctx, "Got config update: %v", *item);
      Process(ctx, *item);
    }
  }
};

}  // namespace

std::string AffectedConfigsResponse::ToString() const {
  return commons::Sprintf("configuration:{configKey:%q revision:%d} type:%s",
                          configuration.configKey, configuration.revision, UpdateTypeName(type));
}

void TraceLoggerWrapper::Log(commons::log::Level, const commons::Context& ctx,
                             const commons::LocatedFormat& format,
                             std::span<const commons::FormatArg> args) {
  logger_->Debugf(ctx, format, args);
}

class PlatformConfigServiceImpl final : public PlatformConfigService {
 public:
  PlatformConfigServiceImpl(const commons::Context& ctx, std::shared_ptr<State> state)
      : state_(std::move(state)) {
    auto [readerCtx, stop] = commons::WithCancel(ctx);
    stop_ = std::move(stop);
    reader_ = std::thread([state = state_, readerCtx = readerCtx] {
      try {
        state->ReadChanges(readerCtx);
      } catch (...) {
        state->logger->Errorf(readerCtx, "platform config change reader failed: %v",
                              commons::ErrorFromCurrentException());
      }
    });
  }

  ~PlatformConfigServiceImpl() override {
    stop_();
    reader_.join();
    // No event comes after the reader; the consumers finish what they were given.
    std::vector<std::shared_ptr<ChangeConsumerQueue>> consumers;
    {
      std::unique_lock lock(state_->mu);
      consumers = std::move(state_->configChangeConsumers);
    }
    for (auto& consumer : consumers) consumer->Close();
  }

  void AddChangeConsumer(ChangeConsumer consumer) override {
    auto queue = std::make_shared<ChangeConsumerQueue>(std::move(consumer), state_->logger);
    std::unique_lock lock(state_->mu);
    state_->configChangeConsumers.push_back(std::move(queue));
  }

  void AddFactory(const std::string& key, ConfigFactory factory) override {
    std::unique_lock lock(state_->mu);
    state_->configFactories[key] = std::move(factory);
  }

  commons::Status AtomicUpdate(const commons::Context& ctx, const std::string& key,
                               Apply apply) override {
    auto [deadline, release] = commons::WithTimeout(ctx, state_->retryDeadline);
    auto sink = std::make_shared<TraceLoggerWrapper>(state_->logger);
    auto status = commons::jobutil::RetryWithContext(
        deadline, sink, "config atomic update", state_->retryPollInterval,
        [state = state_, key, apply = std::move(apply)](const commons::Context& c) {
          return state->AtomicAttempt(c, key, apply);
        });
    release();
    return status;
  }

  commons::Result<std::optional<ConfigEntity>> GetConfig(const commons::Context& ctx,
                                                         const std::string& key) override {
    state_->logger->Debugf(ctx, "Get config for key: %v", key);
    auto data = state_->configCache->GetConfig(ctx, key, state_->FactoryOf(key));
    if (!data) return commons::Unexpected(data.error());
    ConfigEntity entity(key, (*data)->Configuration);
    entity.revision = (*data)->Revision;
    return entity;
  }

  commons::Status SetConfig(const commons::Context& ctx, const ConfigEntity& entity) override {
    auto data =
        state_->configCache->GetConfig(ctx, entity.ConfigKey, state_->FactoryOf(entity.ConfigKey));
    if (!data) return commons::Unexpected(data.error());
    if (entity.revision < (*data)->Revision) {
      return commons::Unexpected(commons::Errorf("input data is based on old revision"));
    }
    return state_->Write(ctx, entity.ConfigKey, entity.Data, entity.revision);
  }

 private:
  std::shared_ptr<State> state_;
  commons::CancelFunc stop_;
  std::thread reader_;
};

PlatformConfigServicePtr NewPlatformConfigServiceWithClient(
    const commons::Context& ctx, join::AuthProviderCredentialsPtr /*credentials*/,
    PlatformConfigClientProducer clientProducer, PlatformConfigOptions options) {
  auto state = std::make_shared<State>();
  state->clientProducer = std::move(clientProducer);
  state->resubscribeCycle = OrDefault(options.resubscribeCycle, kDefaultResubscribeCycle);
  state->logger = options.logger ? options.logger : logging::GetLogger();
  // The cache lives inside the state that its loader reads.
  State* raw = state.get();
  state->configCache = NewConfigLoadingCache(
      state->logger,
      [raw](const commons::Context& c, const std::string& key) { return raw->Load(c, key); },
      commons::Duration::zero());
  state->retryPollInterval = OrDefault(options.retryPollInterval, kDefaultRetryPollInterval);
  state->retryDeadline = OrDefault(options.retryDeadline, kDefaultRetryDeadline);
  state->sleep = std::move(options.sleep);
  return std::make_shared<PlatformConfigServiceImpl>(ctx, std::move(state));
}

}  // namespace access_client::platform_config
