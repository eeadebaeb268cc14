#include "access/client/join/join.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/client/join/join_key.h"
#include "access/client/logging/logger.h"
#include "access/client/models/access_errors.h"
#include "access/client/rest/client_base.h"
#include "access/client/utils/time.h"
#include "access/contracts/registry/registry.pb.h"
#include "commons/base/format.h"
#include "commons/base/task_group.h"
#include "commons/utils/jobutil/jobutil.h"

namespace access_client::join {
namespace {

using commons::Errorf;
using commons::Sprintf;
using commons::Unexpected;

constexpr commons::Duration kRejoinHoldPoll = std::chrono::milliseconds(20);

class BootstrapLoggerImpl final : public BootstrapLogger {
 public:
  BootstrapLoggerImpl(LogFunc logInfo, LogFunc logDebug)
      : logInfo_(std::move(logInfo)), logDebug_(std::move(logDebug)) {}
  void Debug(const std::string& message) const override {
    if (logDebug_) logDebug_(message);
  }
  void Info(const std::string& message) const override {
    if (logInfo_) logInfo_(message);
  }

 private:
  LogFunc logInfo_;
  LogFunc logDebug_;
};

// The join reply, with the status it came with: a reply without a token must not pass for a join.
class JoinTarget final : public rest::JsonTarget<JoinResponse> {
 public:
  using JsonTarget::JsonTarget;
  void OnStatus(int status) override { status_ = status; }
  int status() const { return status_; }

 private:
  int status_ = 200;
};

class AccessRegistrationService final : public RegistrationService {
 public:
  explicit AccessRegistrationService(AuthProviderCredentialsPtr credentials)
      : credentials_(std::move(credentials)) {}

  commons::Result<std::string> Join(const commons::Context& ctx, const std::string& serviceId,
                                    const std::string& nodeId, const std::string& joinKey,
                                    const models::ServiceVersion* version) override {
    auto token = CreateJoinRequestSignedPayload(serviceId, nodeId, joinKey, utils::NowUTCMillis());
    if (!token) return Unexpected(token.error());
    commons::http::header::Header headers;
    std::string agent = models::AgentText();
    if (version != nullptr) agent += " " + version->GetFormattedUserAgent();
    headers.Set("User-Agent", agent);
    auto base = rest::GetBaseClient();
    if (!base) base = rest::NewAccessClientBase();
    auto httpClient = rest::HttpClient()->Build();
    JoinResponse reply;
    JoinTarget target(reply);
    auto sent = base->Create(ctx, credentials_->GetFullUrl(EndPointsType::kJoin), *httpClient,
                             std::move(headers), "text/plain", std::move(*token), &target);
    if (!sent) return Unexpected(sent.error());
    if (reply.Token.empty()) {
      models::AccessErrors noToken;
      noToken.StatusCode = target.status();
      return Unexpected(models::ToError(std::move(noToken)));
    }
    return std::move(reply.Token);
  }

 private:
  AuthProviderCredentialsPtr credentials_;
};

// The cause of a failed join, as the operator reads it.
commons::Error JoinFailureCause(const commons::Error& err) {
  if (const models::AccessErrors* record = models::FindAccessErrors(err)) {
    if (record->StatusCode == 502) {
      return Errorf(
          "Error while trying to connect to service registry (Bad Gateway). Please review router "
          "request log for additional information");
    }
    // The server's message is data, never a format.
    if (!record->Errors.empty())
      return commons::Error(commons::kinds::kUnknown, record->Errors.front().Message);
    return Errorf("Error response from service registry with no message, status code: %d",
                  record->StatusCode);
  }
  return Errorf("Error while trying to connect to local router at address: %s", err.message());
}

// The guard of one rejoin: claimed by the rejoin that runs, finished once its hold is over.
struct RejoinGuard {
  std::mutex mu;
  std::condition_variable cv;
  bool claimed = false;
  // The rejoin has its outcome (`result`); its hold may still run.
  bool decided = false;
  bool finished = false;
  // What the rejoin gave; its waiters get the same, so a failed rejoin is not taken for a new
  // token.
  commons::Status result;
};

class JoinExecutorImpl final : public JoinExecutor, public std::enable_shared_from_this<JoinExecutorImpl> {
 public:
  JoinExecutorImpl(AuthProviderCredentialsPtr credentials, std::string joinKey,
               std::shared_ptr<const registry::RegisterServiceRequest> serviceInfo,
               std::optional<models::ServiceVersion> serverVersion, RouterServicePtr routerService,
               BootstrapLoggerPtr logger, ExecutorTimings timings)
      : credentials_(std::move(credentials)),
        joinKey_(std::move(joinKey)),
        serviceInfo_(serviceInfo ? std::move(serviceInfo)
                                 : std::make_shared<const registry::RegisterServiceRequest>()),
        serverVersion_(std::move(serverVersion)),
        routerService_(std::move(routerService)),
        logger_(logger ? std::move(logger) : NewBootstrapLogger({}, {})),
        timings_(timings),
        rejoinOnce_(std::make_shared<RejoinGuard>()) {}

  AuthProviderCredentialsPtr GetCredentials() const override {
    std::lock_guard lock(mu_);
    return credentials_;
  }

  commons::Result<AuthProviderCredentialsPtr> JoinAndGetCredentials(
      const commons::Context& ctx) override {
    AuthProviderCredentialsPtr current = GetCredentials();
    logger_->Debug(Sprintf("Cluster join: Executing join on '%s'", current->GetAccessUrl()));
    auto token = NewAccessRegistrationService(current)->Join(
        ctx, serviceInfo_->service_id(), serviceInfo_->node_id(), joinKey_,
        serverVersion_ ? &*serverVersion_ : nullptr);
    if (!token) {
      return Unexpected(Errorf("cluster join: Failed joining the cluster; Error: %+v",
                               JoinFailureCause(token.error())));
    }
    logger_->Info("Cluster join: Successfully joined the cluster");
    return AuthProviderCredentialsPtr(
        NewCredentialsService(current->GetBinMgrUrl(), current->GetAccessUrl(), *token));
  }

  commons::Status RegisterInRouter(const commons::Context& ctx) override {
    logger_->Info(Sprintf("Cluster join: executing Router register at: %s for service id %s",
                          routerService_->GrpcAddress(), serviceInfo_->service_id()));
    auto [callCtx, cancel] = commons::WithTimeout(ctx, timings_.routerCallTimeout);
    auto st = routerService_->RegisterService(callCtx, *serviceInfo_);
    cancel();
    if (!st) return Unexpected(Errorf("failed registering to local router: %w", st.error()));
    return {};
  }

  commons::Status RejoinAndUpdateCredentials(const commons::Context& ctx) override {
    auto [guard, claimed] = Claim();
    if (claimed) return RunRejoin(ctx, guard);
    return WaitForHold(ctx, *guard);
  }

  void SetResetCertFunc(ResetRootCertificateFunc fn) override {
    std::lock_guard lock(mu_);
    resetRootCertificate_ = std::move(fn);
  }

  void UpdateCredentials(AuthProviderCredentialsPtr credentials) override {
    std::lock_guard lock(mu_);
    credentials_ = std::move(credentials);
  }

  commons::Status AwaitRejoin(const commons::Context& ctx) override {
    auto [guard, claimed] = Claim();
    if (claimed) {
      // The caller may stop waiting; the rejoin must not stop half-way with it (unregistered,
      // not registered again). Its router calls and the join have bounds of their own.
      commons::SpawnDetached([self = shared_from_this(), guard] {
        auto st = self->RunRejoin(commons::Context::Background(), guard);
        if (!st) {
          logging::GetLogger()->Errorf(commons::Context::Background(),
                                       "Failed performing rejoin: %+v", st.error());
        }
      });
    }
    return WaitFor(ctx, *guard, &RejoinGuard::decided);
  }

  std::function<commons::Status()> ClaimRejoin(const commons::Context& ctx) override {
    auto [guard, claimed] = Claim();
    if (!claimed) return {};
    return [self = shared_from_this(), ctx, guard = std::move(guard)] {
      return self->RunRejoin(ctx, guard);
    };
  }

 private:
  // The current guard, and whether this caller claimed it.
  std::pair<std::shared_ptr<RejoinGuard>, bool> Claim() {
    std::shared_ptr<RejoinGuard> guard;
    {
      std::lock_guard lock(mu_);
      guard = rejoinOnce_;
    }
    std::lock_guard lock(guard->mu);
    bool claimed = !guard->claimed;
    guard->claimed = true;
    return {std::move(guard), claimed};
  }

  commons::Status RunRejoin(const commons::Context& ctx,
                            const std::shared_ptr<RejoinGuard>& guard) {
    commons::Status result = rejoinAndUpdateCredentials(ctx);
    {
      std::lock_guard lock(guard->mu);
      guard->result = result;
      guard->decided = true;
    }
    guard->cv.notify_all();
    (void)commons::jobutil::SleepWithContext(ctx, timings_.rejoinHold, kRejoinHoldPoll);
    {
      std::lock_guard lock(mu_);
      rejoinOnce_ = std::make_shared<RejoinGuard>();
    }
    {
      std::lock_guard lock(guard->mu);
      guard->finished = true;
    }
    guard->cv.notify_all();
    return result;
  }

  static commons::Status WaitForHold(const commons::Context& ctx, RejoinGuard& guard) {
    return WaitFor(ctx, guard, &RejoinGuard::finished);
  }

  // Until the guard's flag is set or the context ends.
  static commons::Status WaitFor(const commons::Context& ctx, RejoinGuard& guard,
                                 bool RejoinGuard::*flag) {
    // Registered before the lock is taken: a context that has ended runs the callback at once.
    auto registration = ctx.OnDone([&guard] {
      std::lock_guard lock(guard.mu);
      guard.cv.notify_all();
    });
    std::unique_lock lock(guard.mu);
    guard.cv.wait(lock, [&] { return guard.*flag || ctx.Done(); });
    if (guard.*flag) return guard.result;
    return Unexpected(*ctx.Err());
  }

  commons::Status rejoinAndUpdateCredentials(const commons::Context& ctx) {
    logger_->Info("Performs rejoin");
    auto joined = rejoin(ctx);
    if (!joined) return Unexpected(joined.error());
    ResetRootCertificateFunc reset;
    {
      std::lock_guard lock(mu_);
      credentials_ = std::move(*joined);
      reset = resetRootCertificate_;
    }
    if (reset) reset();
    return {};
  }

  commons::Result<AuthProviderCredentialsPtr> rejoin(const commons::Context& ctx) {
    logger_->Info("Cluster join: Trying to rejoin the cluster");
    if (auto st = unregisterInRouter(ctx); !st) return Unexpected(st.error());
    auto joined = JoinAndGetCredentials(ctx);
    if (!joined) return joined;
    if (auto st = RegisterInRouter(ctx); !st) return Unexpected(st.error());
    return joined;
  }

  // A router that takes the call and never answers must not keep the rejoin, and so the guard,
  // for ever: the call gets the registration's deadline.
  commons::Status unregisterInRouter(const commons::Context& ctx) {
    logger_->Info(Sprintf("Cluster join: executing Router unregister at: %s for service id %s",
                          routerService_->GrpcAddress(), serviceInfo_->service_id()));
    registry::UnregisterServiceRequest request;
    request.set_service_id(serviceInfo_->service_id());
    request.set_node_id(serviceInfo_->node_id());
    auto [callCtx, cancel] = commons::WithTimeout(ctx, timings_.routerCallTimeout);
    auto st = routerService_->UnregisterService(callCtx, request);
    cancel();
    if (!st) return Unexpected(Errorf("failed unregistering to local router: %w", st.error()));
    return {};
  }

  mutable std::mutex mu_;
  AuthProviderCredentialsPtr credentials_;
  ResetRootCertificateFunc resetRootCertificate_;
  const std::string joinKey_;
  const std::shared_ptr<const registry::RegisterServiceRequest> serviceInfo_;
  const std::optional<models::ServiceVersion> serverVersion_;
  const RouterServicePtr routerService_;
  const BootstrapLoggerPtr logger_;
  const ExecutorTimings timings_;
  std::shared_ptr<RejoinGuard> rejoinOnce_;
};

}  // namespace

AuthProviderCredentialsPtr CredentialsSource::Current() const {
  return executor_ ? executor_->GetCredentials() : fixed_;
}

commons::Status CredentialsSource::WithAdminRetry(
    const commons::Context& ctx,
    const std::function<commons::Status(const AuthProviderCredentials&)>& call) const {
  AuthProviderCredentialsPtr used = Current();
  if (!used) {
    return Unexpected(commons::Error(commons::kinds::kFailedPrecondition, "no credentials"));
  }
  commons::Status first = call(*used);
  if (first || !executor_ || used->GetAdminToken().empty()) return first;
  const models::AccessErrors* record = models::FindAccessErrors(first.error());
  const bool refused =
      (record != nullptr && record->StatusCode == 401) || rest::StatusCodeOf(first.error()) == 401;
  if (!refused) return first;
  // Another caller may have rejoined since this call read the record: then its token is new and
  // one more try needs no rejoin of its own.
  if (executor_->GetCredentials()->GetAdminToken() == used->GetAdminToken()) {
    if (auto rejoined = executor_->AwaitRejoin(ctx); !rejoined) return first;
  }
  AuthProviderCredentialsPtr renewed = executor_->GetCredentials();
  if (renewed->GetAdminToken() == used->GetAdminToken()) return first;
  return call(*renewed);
}

BootstrapLoggerPtr NewBootstrapLogger(LogFunc logInfo, LogFunc logDebug) {
  return std::make_shared<BootstrapLoggerImpl>(std::move(logInfo), std::move(logDebug));
}

void from_json(const nlohmann::json& j, JoinResponse& r) {
  if (auto it = j.find("token"); it != j.end() && !it->is_null()) r.Token = it->get<std::string>();
}

std::unique_ptr<RegistrationService> NewAccessRegistrationService(
    AuthProviderCredentialsPtr credentials) {
  return std::make_unique<AccessRegistrationService>(std::move(credentials));
}

JoinExecutorPtr InitExecutor(AuthProviderCredentialsPtr credentials, std::string joinKey,
                             std::shared_ptr<const registry::RegisterServiceRequest> serviceInfo,
                             std::optional<models::ServiceVersion> serverVersion,
                             RouterServicePtr routerService, BootstrapLoggerPtr logger,
                             ExecutorTimings timings) {
  return std::make_shared<JoinExecutorImpl>(std::move(credentials), std::move(joinKey),
                                        std::move(serviceInfo), std::move(serverVersion),
                                        std::move(routerService), std::move(logger), timings);
}

}  // namespace access_client::join
