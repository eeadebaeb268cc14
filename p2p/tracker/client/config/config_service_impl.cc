#include "p2p/tracker/client/config/config_service.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/client/models/json_fields.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"

namespace p2p::tracker::client::config {

void to_json(nlohmann::json& j, const ClientConfigData& v) {
  j = nlohmann::json{{"Revision", v.Revision}};
  // An absent document is written as the JSON mapping of bytes writes none: null.
  if (v.ConfigMetaBytes.empty()) {
    j["ConfigMetaBytes"] = nullptr;
  } else {
    j["ConfigMetaBytes"] = commons::crypto::primitives::Base64StdEncode(v.ConfigMetaBytes);
  }
}

void from_json(const nlohmann::json& j, ClientConfigData& v) {
  if (!j.is_object()) return;
  access_client::models::ReadIfPresent(j, "Revision", v.Revision);
  std::string encoded;
  access_client::models::ReadIfPresent(j, "ConfigMetaBytes", encoded);
  auto decoded = commons::crypto::primitives::Base64StdDecode(encoded);
  if (!decoded) {
    throw nlohmann::json::other_error::create(
        501, "ConfigMetaBytes is not standard base64: " + decoded.error().message(), &j);
  }
  v.ConfigMetaBytes = std::move(*decoded);
}

namespace {

namespace pc = access_client::platform_config;
namespace cc = p2p::common::config;
using cc::ClientConfigMetaImpl;
using cc::P2p;

constexpr std::string_view kClientConfigDataTypeName = "ClientConfigData";

// The published snapshot: one pointer to an immutable value, replaced whole. The lock covers only
// the copy or swap of the pointer (never encoding or I/O), so a reader waits at most for another
// pointer copy. std::atomic<std::shared_ptr> would do the same, but libstdc++ 12 implements it
// with a lock bit that ThreadSanitizer cannot follow.
class SnapshotCell {
 public:
  SnapshotPtr Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Store(SnapshotPtr next) {
    std::lock_guard lock(mu_);
    value_.swap(next);
    // The old value is released here, after the lock, by `next`.
  }

 private:
  mutable std::mutex mu_;
  SnapshotPtr value_;
};

ClientConfigMetaImpl DefaultDocument() {
  ClientConfigMetaImpl doc;
  doc.Revision = 1;
  doc.SchemaVersion = std::string(cc::kSchemaVersion);
  return doc;
}

pc::ConfigValuePtr MakeData(ClientConfigData data) {
  return pc::MakeConfigValue(std::string(kClientConfigDataTypeName), std::move(data));
}

class ConfigServiceImpl final : public Service,
                                public std::enable_shared_from_this<ConfigServiceImpl> {
 public:
  ConfigServiceImpl(const p2p::common::LoggerBearer& bearer,
                    p2p::tracker::config::TrackerConfigPtr trackerConfig,
                    pc::PlatformConfigServicePtr store, file::ServicePtr files,
                    commons::home::TarvosServiceHomePtr home,
                    p2p::tracker::service::ha::HaServicePtr haService, RevisionFunc revisionFunc,
                    const cc::ClientConfigValidator& validator, ServiceOptions options)
      : logger_(bearer.GetLogger("peer-config-service")),
        configurationService_(std::move(store)),
        configFileService_(std::move(files)),
        trackerHome_(std::move(home)),
        trackerConfig_(std::move(trackerConfig)),
        haService_(std::move(haService)),
        revisionFunc_(std::move(revisionFunc)),
        configValidator_(validator),
        options_(std::move(options)) {
    std::tie(life_, endLife_) = commons::WithCancel(commons::Context::Background());
  }

  ~ConfigServiceImpl() override {
    endLife_();
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(tasksMu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) {
      // A reaction that outlived every other owner ends here; it cannot join itself.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

  void Register(const commons::Context& ctx) {
    configurationService_->AddFactory(
        std::string(kClientConfigKey),
        pc::FactoryOf<ClientConfigData>(std::string(kClientConfigDataTypeName)));
    if (!haService_) return;
    std::weak_ptr<ConfigServiceImpl> weak = weak_from_this();
    haService_->RegisterLeaderHandler(ctx, [weak](const commons::Context& c) {
      if (auto self = weak.lock()) self->onLeader(c);
    });
    haService_->RegisterProxyHandler(
        ctx, [weak](const commons::Context& c, std::shared_ptr<grpc::Channel>) {
          if (auto self = weak.lock()) self->onProxy(c);
        });
  }

  commons::Result<std::shared_ptr<const cc::ClientConfig>> GetConfig() const override {
    auto snapshot = GetSnapshot();
    if (!snapshot) return commons::Unexpected(std::move(snapshot).error());
    return Snapshot::ConfigOf(*snapshot);
  }

  commons::Result<SnapshotPtr> GetSnapshot() const override {
    SnapshotPtr snapshot = snapshotValue_.Load();
    if (!snapshot) {
      return commons::Unexpected(
          commons::Error(commons::kinds::kNotFound, std::string(kNoPeerConfigMessage)));
    }
    return snapshot;
  }

  commons::Status LoadInitial(const commons::Context& ctx) override {
    auto bootstrap = configFileService_->LoadAndRename(ctx);
    if (!bootstrap) {
      logger_->Errorfc(ctx, "Failed to load bootstrap file with error: %+v", bootstrap.error());
      return commons::Unexpected(std::move(bootstrap).error());
    }
    if (*bootstrap) {
      const P2p& document = **bootstrap;
      if (auto s = configValidator_.Validate(document.P2P.Peer); !s) return s;
      logger_->Infofc(ctx, "Saving peer configuration from bootstrap file");
      auto saved = setPlatformConfig(ctx, document, /*withBackup=*/true);
      if (!saved) {
        logger_->Errorfc(ctx, "Failed to save bootstrap configuration in DB with error: %+v",
                         saved.error());
        return commons::Unexpected(std::move(saved).error());
      }
      return publishNewClientConfig(ctx, std::move(*saved));
    }
    auto stored = getSavedConfigOrDefault(ctx);
    if (!stored) {
      logger_->Errorfc(ctx, "Failed to get saved configuration from DB with error: %+v",
                       stored.error());
      return commons::Unexpected(std::move(stored).error());
    }
    return publishNewClientConfig(ctx, std::move(*stored));
  }

  commons::Status Save(const commons::Context& ctx, const P2p& config) override {
    if (auto s = configValidator_.Validate(config.P2P.Peer); !s) return s;
    auto saved = setPlatformConfig(ctx, config, /*withBackup=*/false);
    if (!saved) {
      logger_->Errorfc(ctx, "Failed to save config in DB with error: %+v", saved.error());
      return commons::Unexpected(std::move(saved).error());
    }
    return publishNewClientConfig(ctx, std::move(*saved));
  }

 private:
  void onLeader(const commons::Context& ctx) {
    std::weak_ptr<ConfigServiceImpl> weak = weak_from_this();
    std::lock_guard lock(tasksMu_);
    tasks_.emplace_back([weak, ctx] {
      auto self = weak.lock();
      if (!self) return;
      auto body = [&] { self->loadAsNewLeader(ctx); };
      if (self->options_.guard) {
        self->options_.guard(body);
      } else {
        body();
      }
    });
  }

  void loadAsNewLeader(const commons::Context& ctx) {
    logger_->Infofc(ctx, "Loading peer config as new leader...");
    const int retries = static_cast<int>(trackerConfig_->GetPeerConfigLoadRetries());
    // The retries watch only the service's life: leadership lost ends them by the abort error.
    commons::Status s = commons::jobutil::Retry(
        life_, retries, trackerConfig_->GetPeerConfigLoadRetriesInitialDelay(),
        trackerConfig_->GetPeerConfigLoadRetriesMaxDelay(), [&] { return retryLoadInitial(ctx); },
        options_.sleep);
    if (s) return;
    if (commons::jobutil::IsAbortRetriesError(s.error())) {
      logger_->Errorfc(ctx, "Aborted retrying to load peer config: %v", s.error());
      return;
    }
    if (life_.Done()) return;  // the service is being destroyed
    logger_->Panicfc(ctx, "Failed to load peer config as new leader with error %v after %d retries",
                     s.error(), retries);
  }

  commons::Status retryLoadInitial(const commons::Context& ctx) {
    auto leader = haService_->GetLeaderFromConfig(ctx);
    if (!leader) {
      logger_->Errorfc(ctx, "Failed to get leader from platform config service with error: %+v",
                       leader.error());
      return commons::Unexpected(std::move(leader).error());
    }
    if (leader->record.NodeId != trackerConfig_->GetNodeId()) {
      return commons::Unexpected(
          commons::jobutil::NewAbortRetriesError("self is not leader anymore"));
    }
    commons::Status s = LoadInitial(ctx);
    if (s) return s;
    if (s.error().Is(cc::kValidationError)) {
      logger_->Panicfc(ctx, "Failed to load peer config as new leader with error: %+v", s.error());
    } else {
      logger_->Errorfc(ctx, "Failed to load peer config as new leader with error: %+v", s.error());
    }
    return s;
  }

  void onProxy(const commons::Context& ctx) {
    snapshotValue_.Store(nullptr);
    commons::Status s = configFileService_->Rename(ctx);
    if (!s && !s.error().Is(commons::kinds::kNotFound)) {
      logger_->Errorfc(ctx, "Failed to rename peer bootstrap configuration: %+v", s.error());
    }
  }

  commons::Result<ClientConfigMetaImpl> getSavedConfigOrDefault(const commons::Context& ctx) {
    auto entity = configurationService_->GetConfig(ctx, std::string(kClientConfigKey));
    if (!entity) return commons::Unexpected(std::move(entity).error());
    std::shared_ptr<const ClientConfigData> stored;
    if (*entity) stored = pc::ValueAs<ClientConfigData>((*entity)->Data);
    if (!stored) {
      logger_->Infofc(ctx, "No configuration was found -> using default configuration");
      return DefaultDocument();
    }
    logger_->Infofc(ctx, "Parsing existing configuration with revision %d", stored->Revision);
    if (stored->ConfigMetaBytes.empty()) {
      logger_->Warningfc(ctx,
                         "No bytes were found for existing configuration with revision %d. Using "
                         "default configuration",
                         stored->Revision);
      return DefaultDocument();
    }
    return cc::ClientConfigMetaFromYaml(stored->ConfigMetaBytes);
  }

  commons::Result<ClientConfigMetaImpl> setPlatformConfig(const commons::Context& ctx,
                                                          const P2p& config, bool withBackup) {
    auto read = configurationService_->GetConfig(ctx, std::string(kClientConfigKey));
    if (!read) return commons::Unexpected(std::move(read).error());
    pc::ConfigEntity entity = *read ? **read : pc::ConfigEntity(std::string(kClientConfigKey), {});
    auto stored = pc::ValueAs<ClientConfigData>(entity.Data);
    if (!stored) {
      stored = std::make_shared<const ClientConfigData>(
          ClientConfigData{.Revision = 1, .ConfigMetaBytes = {}});
    } else {
      if (withBackup) {
        if (auto s = attemptSavingToBackupFile(ctx, *stored); !s) {
          return commons::Unexpected(s.error());
        }
      }
      logger_->Infofc(ctx, "Replacing existing config with new");
    }

    ClientConfigMetaImpl document;
    document.Revision = revisionFunc_(stored->Revision);
    document.SchemaVersion = std::string(cc::kSchemaVersion);
    document.Config = config;
    auto yaml = cc::ToYaml(document);
    if (!yaml) return commons::Unexpected(std::move(yaml).error());
    // The entity's Data is the store's cached value, shared with other readers: replace it.
    entity.Data = MakeData({.Revision = document.Revision, .ConfigMetaBytes = std::move(*yaml)});
    if (auto s = configurationService_->SetConfig(ctx, entity); !s) {
      return commons::Unexpected(s.error());
    }
    return document;
  }

  commons::Status attemptSavingToBackupFile(const commons::Context& ctx,
                                            const ClientConfigData& stored) {
    auto existing = cc::ClientConfigMetaFromYaml(stored.ConfigMetaBytes);
    if (!existing) {
      logger_->Errorfc(ctx,
                       "Failed to decode existing config from DB before saving it to backup "
                       "file: %+v",
                       existing.error());
      return {};
    }
    auto yaml = cc::ToYaml(existing->Config);
    if (!yaml) {
      logger_->Errorfc(ctx,
                       "Failed to encode existing config from DB before saving it to backup "
                       "file: %+v",
                       yaml.error());
      return {};
    }
    if (auto s = configFileService_->SaveConfigBackupFile(ctx, stored.Revision, *yaml); !s) {
      logger_->Errorfc(ctx,
                       "Failed to save backup file for existing config of revision %d with "
                       "error: %v",
                       stored.Revision, s.error());
      return s;
    }
    return {};
  }

  commons::Status publishNewClientConfig(const commons::Context& ctx,
                                         ClientConfigMetaImpl document) {
    auto bytes = cc::ToYaml(document.Config);
    if (!bytes) return commons::Unexpected(std::move(bytes).error());
    logger_->Infofc(ctx, "Updated and saved peer configuration of revision %d and schema %s",
                    document.Revision, document.SchemaVersion);
    auto snapshot = std::make_shared<const Snapshot>(
        Snapshot{.ConfigMeta = std::make_shared<const ClientConfigMetaImpl>(std::move(document)),
                 .ConfigBytes = std::move(*bytes)});
    snapshotValue_.Store(std::move(snapshot));
    return {};
  }

  const commons::log::LoggerPtr logger_;
  const pc::PlatformConfigServicePtr configurationService_;
  const file::ServicePtr configFileService_;
  const commons::home::TarvosServiceHomePtr trackerHome_;
  // Empty: no published document.
  SnapshotCell snapshotValue_;
  const p2p::tracker::config::TrackerConfigPtr trackerConfig_;
  const p2p::tracker::service::ha::HaServicePtr haService_;
  const RevisionFunc revisionFunc_;
  const cc::ClientConfigValidator& configValidator_;
  const ServiceOptions options_;

  commons::Context life_ = commons::Context::Background();
  commons::CancelFunc endLife_;
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};

}  // namespace

int64_t UnixMillisRevision(int64_t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ServicePtr NewService(const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
                      p2p::tracker::config::TrackerConfigPtr trackerConfig,
                      pc::PlatformConfigServicePtr store, file::ServicePtr files,
                      commons::home::TarvosServiceHomePtr home,
                      p2p::tracker::service::ha::HaServicePtr haService, RevisionFunc revisionFunc,
                      const cc::ClientConfigValidator& validator, ServiceOptions options) {
  auto service = std::make_shared<ConfigServiceImpl>(
      bearer, std::move(trackerConfig), std::move(store), std::move(files), std::move(home),
      std::move(haService), std::move(revisionFunc), validator, std::move(options));
  service->Register(ctx);
  return service;
}

}  // namespace p2p::tracker::client::config
