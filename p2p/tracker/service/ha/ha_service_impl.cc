#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/client/models/json_fields.h"
#include "commons/base/channel.h"
#include "commons/base/format.h"
#include "p2p/common/join/join_key.h"
#include "p2p/common/protocols/call_metadata.h"
#include "p2p/tracker/service/ha/ha_service.h"

namespace p2p::tracker::service::ha {

void to_json(nlohmann::json& j, const LeaderDetails& v) {
  j = nlohmann::json{{"address", v.Address}, {"node_id", v.NodeId}};
}
void from_json(const nlohmann::json& j, LeaderDetails& v) {
  if (!j.is_object()) return;
  access_client::models::ReadIfPresent(j, "address", v.Address);
  access_client::models::ReadIfPresent(j, "node_id", v.NodeId);
}
void to_json(nlohmann::json& j, const KeyDetails& v) { j = nlohmann::json{{"key", v.Key}}; }
void from_json(const nlohmann::json& j, KeyDetails& v) {
  if (!j.is_object()) return;
  access_client::models::ReadIfPresent(j, "key", v.Key);
}

bool IsUnset(std::string_view value) { return value.empty() || value == "null"; }

namespace pc = access_client::platform_config;

namespace {

constexpr std::string_view kLeaderTypeName = "LeaderDetails";
constexpr std::string_view kKeyTypeName = "KeyDetails";

commons::Error ReadFailed(const commons::Error& cause) {
  return commons::Errorf(cause.kind(), "getting config failed %+v", cause)
      .WithDetail(commons::CurrentStackTrace());
}

class HaServiceImpl final : public HaService {
 public:
  HaServiceImpl(const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
                p2p::tracker::config::TrackerConfigPtr config,
                p2p::common::access_wrapper::AccessWrapperPtr access,
                pc::PlatformConfigServicePtr store, ConnFactory connFactory,
                commons::Duration daemonReadPause)
      : ctx_(ctx),
        logger_(bearer.GetLogger("ha-logger")),
        config_(std::move(config)),
        access_(std::move(access)),
        store_(std::move(store)),
        connFactory_(std::move(connFactory)),
        daemonReadPause_(daemonReadPause) {
    store_->AddFactory(std::string(kJoinKeyKey),
                       pc::FactoryOf<KeyDetails>(std::string(kKeyTypeName)));
    store_->AddFactory(std::string(kLeaderTrackerKey),
                       pc::FactoryOf<LeaderDetails>(std::string(kLeaderTypeName)));
  }

  commons::Result<commons::Context> AppendRouteToLeader(const commons::Context& ctx) override {
    auto read = GetLeaderFromConfig(ctx);
    if (!read) return commons::Unexpected(read.error());
    return p2p::common::protocols::AppendRouteTo(ctx, read->record.NodeId);
  }

  commons::Result<std::string> AttemptToWriteAndGetInitialJoinKey(
      const commons::Context& ctx) override {
    auto read = GetJoinKeyFromConfig(ctx);
    const std::string configured = config_->GetJoinKey();
    if (!configured.empty() && read) {
      if (read->record.Key == configured) return configured;
      if (auto written = writeKey(ctx, read->entry, configured); !written) {
        logger_->Errorfc(ctx, "Failed to sync user provided join key with centeral config %+v",
                         written.error());
      }
      auto again = GetJoinKeyFromConfig(ctx);
      if (!again) return commons::Unexpected(again.error());
      return again->record.Key;
    }
    if (read && !IsUnset(read->record.Key)) return read->record.Key;
    logger_->Infofc(ctx, "Join key is not configured yet, compete on generation");
    std::optional<ConfigEntity> entry;
    if (read) entry = read->entry;
    return GenerateAndAttemptToSetJoinKey(ctx, std::move(entry));
  }

  commons::Result<LeaderDetails> CompeteOnLeaderPosition(const commons::Context& ctx) override {
    auto read = GetLeaderFromConfig(ctx);
    if (read && !IsUnset(read->record.NodeId)) {
      if (auto switched = toggleLeader(ctx, read->record); !switched) {
        return commons::Unexpected(switched.error());
      }
      return read->record;
    }
    std::optional<ConfigEntity> entry;
    if (!read) {
      logger_->Errorfc(ctx, "Couldn't fetch leader address due to error %+v", read.error());
    } else {
      logger_->Infofc(ctx, "Leader position is available, compete on leadership");
      entry = read->entry;
    }
    auto leader = registerMyselfAsLeaderOnConfig(ctx, std::move(entry));
    if (!leader) return leader;
    (void)toggleLeader(ctx, *leader);
    return leader;
  }

  commons::Result<std::string> GenerateAndAttemptToSetJoinKey(
      const commons::Context& ctx, std::optional<ConfigEntity> entry) override {
    if (!config_->GetJoinKey().empty()) {
      return commons::Unexpected(commons::Errorf(
          "could not generate join key. join key is provided by the tracker configuration"));
    }
    if (auto written = writeKey(ctx, entry, p2p::common::join::GenerateJoinKey()); !written) {
      logger_->Errorfc(ctx, "Couldn't set join key %+v", written.error());
    }
    auto again = GetJoinKeyFromConfig(ctx);
    if (!again) return commons::Unexpected(again.error());
    return again->record.Key;
  }

  commons::Result<StoredRecord<KeyDetails>> GetJoinKeyFromConfig(
      const commons::Context& ctx) override {
    return read<KeyDetails>(ctx, kJoinKeyKey);
  }

  commons::Result<StoredRecord<LeaderDetails>> GetLeaderFromConfig(
      const commons::Context& ctx) override {
    return read<LeaderDetails>(ctx, kLeaderTrackerKey);
  }

  int64_t GetRevision(const commons::Context&) override {
    std::shared_lock lock(revisionLock_);
    return currentLeaderRevision_;
  }

  commons::Status HandleStaleLeader(const commons::Context& ctx) override {
    auto read = GetLeaderFromConfig(ctx);
    if (!read) return commons::Unexpected(read.error());
    auto cached = CurrentLeader();
    if (cached && cached->NodeId == read->record.NodeId) return {};

    std::shared_ptr<OnceGuard> guard = currentGuard();
    std::lock_guard once(guard->mu);  // a latecomer waits here for the running switch
    if (guard->used) return {};
    // Under the toggle lock the cache and the record are compared afresh: a caller that read
    // the record before another switch (the daemon's, or the first one, while no leader was
    // cached yet) must not switch back to the leader it read.
    std::lock_guard toggle(toggleMutex_);
    cached = CurrentLeader();
    if (!cached) return {};  // no role yet: the start-up contest decides it
    auto fresh = GetLeaderFromConfig(ctx);
    if (!fresh) return commons::Unexpected(fresh.error());
    if (cached->NodeId == fresh->record.NodeId) return {};
    guard->used = true;
    commons::Status switched = toggleLocked(ctx, fresh->record);
    {
      std::lock_guard lock(onceMu_);
      onceValue_ = std::make_shared<OnceGuard>();
    }
    return switched;
  }

  void RegisterLeaderHandler(const commons::Context&, LeaderReaction reaction) override {
    std::lock_guard lock(toggleMutex_);
    toggleOnFunctions_.push_back(std::move(reaction));
  }

  void RegisterProxyHandler(const commons::Context&, FollowerReaction reaction) override {
    std::lock_guard lock(toggleMutex_);
    toggleOffFunctions_.push_back(std::move(reaction));
  }

  void ReportErrorToDaemon(const commons::Context& ctx, int64_t revision) override {
    std::optional<commons::Context> daemon;
    {
      std::lock_guard lock(daemonMu_);
      daemon = daemonCtx_;
    }
    if (!daemon || daemon->Done()) return;
    // The hand-over ends with whichever of the two contexts ends first.
    auto [send, cancel] = commons::WithCancel(ctx);
    commons::DoneRegistration daemonEnds = daemon->OnDone(cancel);
    (void)failureChannel_.Send(send, revision);
    cancel();
  }

  void StartHaDaemon(const commons::Context& ctx) override {
    if (!connFactory_) {
      logger_->Debugfc(ctx, "No HA daemon for a tracker that never follows another leader");
      return;
    }
    std::optional<commons::Context> daemon;
    {
      std::lock_guard lock(daemonMu_);
      if (daemonStopped_ || daemonCtx_) return;
      auto [child, cancel] = commons::WithCancel(ctx);
      daemon = child;
      daemonCtx_ = child;
      canceler_ = cancel;
    }
    runDaemon(*daemon);
    StopHaDaemon();  // reports must not wait for a daemon that has ended
  }

  void StopHaDaemon() override {
    commons::CancelFunc cancel;
    {
      std::lock_guard lock(daemonMu_);
      daemonStopped_ = true;
      cancel = canceler_;
    }
    if (cancel) cancel();
  }

  std::optional<LeaderDetails> CurrentLeader() const override {
    std::shared_lock lock(leaderLock_);
    return leader_;
  }

 private:
  struct OnceGuard {
    std::mutex mu;
    bool used = false;
  };

  std::shared_ptr<OnceGuard> currentGuard() {
    std::lock_guard lock(onceMu_);
    return onceValue_;
  }

  void runDaemon(const commons::Context& ctx) {
    while (true) {
      auto read = GetLeaderFromConfig(ctx);
      if (!read) {
        if (ctx.Done()) {
          logger_->Errorfc(ctx, "Ha daemon context close when handling %+v", read.error());
          return;
        }
        logger_->Errorfc(ctx, "Error when reading leader config %+v", read.error());
        (void)ctx.SleepFor(daemonReadPause_);
        continue;
      }
      {
        std::unique_lock lock(revisionLock_);
        ++currentLeaderRevision_;
      }
      auto reported = failureChannel_.Recv(ctx);
      if (!reported) return;  // the daemon's context ended
      // Only this task changes the revision, so reading it unlocked here is safe.
      if (*reported != currentLeaderRevision_) continue;  // about a leader re-read since
      logger_->Infofc(ctx, "Leader failed to respond, trying to replace it");
      replaceLeader(ctx, std::move(read->entry));
      {
        std::unique_lock lock(revisionLock_);
        ++currentLeaderRevision_;
      }
    }
  }

  void replaceLeader(const commons::Context& ctx, std::optional<ConfigEntity> entry) {
    logger_->Debugfc(ctx, "Register myself as the leader");
    auto leader = registerMyselfAsLeaderOnConfig(ctx, std::move(entry));
    if (!leader) {
      logger_->Errorfc(ctx, "Couldn't register as a leader. %+v", leader.error());
      return;
    }
    if (auto switched = toggleLeader(ctx, *leader); !switched) {
      logger_->Errorfc(ctx, "Leader toggling error %+v", switched.error());
    }
    logger_->Infofc(ctx, "Leader: %v, self: %s, %s", *leader, config_->GetSelfAddress(),
                    config_->GetNodeId());
  }

  template <class T>
  commons::Result<StoredRecord<T>> read(const commons::Context& ctx, std::string_view key) {
    auto got = store_->GetConfig(ctx, std::string(key));
    if (!got) return commons::Unexpected(ReadFailed(got.error()));
    if (!got->has_value()) {
      return commons::Unexpected(
          ReadFailed(commons::Errorf("the store holds no entry for %s", key)));
    }
    StoredRecord<T> out{T{}, std::move(**got)};
    if (auto typed = pc::ValueAs<T>(out.entry->Data)) out.record = *typed;
    return out;
  }

  commons::Status writeKey(const commons::Context& ctx, std::optional<ConfigEntity> entry,
                           std::string key) {
    ConfigEntity next = entry ? std::move(*entry) : ConfigEntity(std::string(kJoinKeyKey), nullptr);
    next.Data = pc::MakeConfigValue(std::string(kKeyTypeName), KeyDetails{std::move(key)});
    return store_->SetConfig(ctx, next);
  }

  commons::Result<LeaderDetails> registerMyselfAsLeaderOnConfig(const commons::Context& ctx,
                                                                std::optional<ConfigEntity> entry) {
    LeaderDetails me{config_->GetSelfAddress(), config_->GetNodeId()};
    ConfigEntity next =
        entry ? std::move(*entry) : ConfigEntity(std::string(kLeaderTrackerKey), nullptr);
    next.Data = pc::MakeConfigValue(std::string(kLeaderTypeName), me);
    auto written = store_->SetConfig(ctx, next);
    if (written) return me;
    logger_->Errorfc(ctx, "Couldn't be elected as a leader, using current value %s",
                     written.error().message());
    auto again = GetLeaderFromConfig(ctx);
    if (!again) return commons::Unexpected(again.error());
    return again->record;
  }

  commons::Status toggleLeader(const commons::Context& ctx, const LeaderDetails& leader) {
    std::lock_guard lock(toggleMutex_);
    return toggleLocked(ctx, leader);
  }

  // With toggleMutex_ held.
  commons::Status toggleLocked(const commons::Context& ctx, const LeaderDetails& leader) {
    const bool self = leader.IsLeader(config_->GetNodeId());
    logger_->Infofc(ctx, "Toggle leader triggered with self leader = %t", self);
    if (!self && !connFactory_) {
      return commons::Unexpected(commons::Errorf(
          "this tracker cannot follow leader %s: it has no connection factory", leader.NodeId));
    }
    commons::Status result;
    if (self) {
      for (const auto& reaction : toggleOnFunctions_) reaction(ctx);
    } else {
      result = doOffFunctions(ctx);
    }
    {
      std::unique_lock leaderLock(leaderLock_);
      leader_ = leader;
    }
    return result;
  }

  commons::Status doOffFunctions(const commons::Context& ctx) {
    auto read = GetLeaderFromConfig(ctx);
    if (!read) {
      return commons::Unexpected(
          commons::Errorf("proxy tracker in invalid config state %+v", read.error())
              .WithDetail(commons::CurrentStackTrace()));
    }
    for (const auto& reaction : toggleOffFunctions_) {
      auto conn = connFactory_(read->record);
      if (!conn) {
        return commons::Unexpected(
            commons::Errorf("failed to init grpc connection for proxy tracker %+v", conn.error()));
      }
      reaction(ctx, std::move(*conn));
    }
    return {};
  }

  commons::Context ctx_;
  commons::log::LoggerPtr logger_;
  p2p::tracker::config::TrackerConfigPtr config_;
  p2p::common::access_wrapper::AccessWrapperPtr access_;
  pc::PlatformConfigServicePtr store_;
  std::vector<FollowerReaction> toggleOffFunctions_;
  std::vector<LeaderReaction> toggleOnFunctions_;
  // The daemon's context and its cancel function; set once by the daemon task, read by
  // StopHaDaemon and the reporters. A stop that comes first keeps any daemon from starting.
  std::mutex daemonMu_;
  std::optional<commons::Context> daemonCtx_;
  commons::CancelFunc canceler_;
  bool daemonStopped_ = false;
  // A hand-over: a report waits until the daemon takes it.
  commons::Channel<int64_t> failureChannel_{0};
  int64_t currentLeaderRevision_ = 0;
  std::optional<LeaderDetails> leader_;
  std::mutex toggleMutex_;
  std::mutex onceMu_;
  std::shared_ptr<OnceGuard> onceValue_ = std::make_shared<OnceGuard>();
  mutable std::shared_mutex revisionLock_;
  mutable std::shared_mutex leaderLock_;
  ConnFactory connFactory_;
  const commons::Duration daemonReadPause_;
};

}  // namespace

HaServicePtr NewHaService(const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
                          p2p::tracker::config::TrackerConfigPtr config,
                          p2p::common::access_wrapper::AccessWrapperPtr access,
                          pc::PlatformConfigServicePtr store, ConnFactory connFactory,
                          commons::Duration daemonReadPause) {
  return std::make_shared<HaServiceImpl>(ctx, bearer, std::move(config), std::move(access),
                                         std::move(store), std::move(connFactory),
                                         daemonReadPause);
}

}  // namespace p2p::tracker::service::ha
