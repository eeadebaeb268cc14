// The cluster join: a join request signed with the installation's join key gets the service its
// admin token, the service's endpoints are registered with the node's router, and the join
// executor keeps the service's current credentials for the life of the process and rejoins when
// the access service refuses the admin token.
//
//   auto executor = InitExecutor(credentials, joinKey, serviceInfo, version, router, logger);
//   auto joined = executor->JoinAndGetCredentials(ctx);      // does not install them
//   auto st = executor->RegisterInRouter(ctx);
//   executor->UpdateCredentials(*joined);
//
// Credentials are swapped whole: a reader sees the old record or the new one, never a mix.
//
// Rejoin: one at a time. A rejoin unregisters from the router, joins, registers again, installs
// the new credentials and calls the reset callback; whatever its outcome the guard then holds
// further rejoins off for 5 s (ended early by the rejoin's context) before a fresh guard admits
// the next. Callers that arrive while a rejoin runs or holds wait for the end of the hold and get
// that rejoin's outcome. A failed rejoin keeps the old credentials (and leaves the service
// unregistered when the join failed after the unregistration). The router calls of a rejoin each
// have a 10 s deadline.
//
// Errors of the join: "cluster join: Failed joining the cluster; Error: <cause>", the cause being
// the Bad Gateway text for a 502, the first listed error's message as sent for another reply of
// status 400 or above that lists one, "Error response from service registry with no message,
// status code: <status>" for one that lists none and for a reply without a token, and "Error
// while trying to connect to local router at address: <error>" for anything else (no reply, an
// unreadable reply, an invalid join key: then nothing is sent). Registration: "failed registering
// to local router: <error>"; unregistration: "failed unregistering to local router: <error>".
//
// Thread safety: every operation may be called from any task. The logger's callbacks are called
// from the caller's task and from rejoin tasks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "access/client/join/credentials.h"
#include "access/client/join/router.h"
#include "access/client/models/service_version.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"

namespace access_client::join {

// How long a finished rejoin keeps further requests from opening another.
inline constexpr commons::Duration kRejoinAttemptInterval = std::chrono::seconds(5);
// The deadline of one router registration or unregistration call.
inline constexpr commons::Duration kRegisterServiceRequestTimeout = std::chrono::seconds(10);

// Receives the join's progress messages, finished texts.
class BootstrapLogger {
 public:
  virtual ~BootstrapLogger() = default;
  virtual void Debug(const std::string& message) const = 0;
  virtual void Info(const std::string& message) const = 0;
};

using BootstrapLoggerPtr = std::shared_ptr<const BootstrapLogger>;
using LogFunc = std::function<void(const std::string&)>;

// Either callback may be empty: its messages are dropped. The callbacks must be safe from any
// task.
BootstrapLoggerPtr NewBootstrapLogger(LogFunc logInfo, LogFunc logDebug);

// JSON key "token": the service's admin token.
struct JoinResponse {
  std::string Token;
};
void from_json(const nlohmann::json& j, JoinResponse& r);

// Sends join requests to the join endpoint of its credentials.
class RegistrationService {
 public:
  virtual ~RegistrationService() = default;
  // POSTs the signed join token as "text/plain" through the process-wide REST layer, with the
  // agent text (and the version's when given) as User-Agent and no Authorization. The admin
  // token of the reply; a reply without one is an AccessErrors error carrying the reply's status
  // and no errors.
  virtual commons::Result<std::string> Join(const commons::Context& ctx,
                                            const std::string& serviceId, const std::string& nodeId,
                                            const std::string& joinKey,
                                            const models::ServiceVersion* version) = 0;
};

std::unique_ptr<RegistrationService> NewAccessRegistrationService(
    AuthProviderCredentialsPtr credentials);

// Called after each successful rejoin.
using ResetRootCertificateFunc = std::function<void()>;

class JoinExecutor {
 public:
  virtual ~JoinExecutor() = default;

  virtual AuthProviderCredentialsPtr GetCredentials() const = 0;
  // One join request; new credentials with the reply's admin token, not installed.
  virtual commons::Result<AuthProviderCredentialsPtr> JoinAndGetCredentials(
      const commons::Context& ctx) = 0;
  virtual commons::Status RegisterInRouter(const commons::Context& ctx) = 0;
  // Runs a rejoin under the guard, or waits for the running one's hold to end and returns its
  // outcome (or the context's error when `ctx` ends first).
  virtual commons::Status RejoinAndUpdateCredentials(const commons::Context& ctx) = 0;
  virtual void SetResetCertFunc(ResetRootCertificateFunc fn) = 0;
  virtual void UpdateCredentials(AuthProviderCredentialsPtr credentials) = 0;

  // The rejoin to run, when the guard is idle; it then counts as running. Empty when a rejoin
  // runs or holds: a caller that would only wait for it can skip the wait. The returned function
  // must be called once (on any task); it returns what RejoinAndUpdateCredentials would.
  virtual std::function<commons::Status()> ClaimRejoin(const commons::Context& ctx) = 0;

  // Starts a rejoin on a task of its own when the guard is idle (else joins the running one) and
  // waits, as long as `ctx` allows, for its outcome, not for its hold: for a caller that was
  // refused and wants to go on with the new token. Unless overridden: RejoinAndUpdateCredentials.
  virtual commons::Status AwaitRejoin(const commons::Context& ctx) {
    return RejoinAndUpdateCredentials(ctx);
  }
};

using JoinExecutorPtr = std::shared_ptr<JoinExecutor>;

// Where a long-lived service reads its credentials at each call: the join executor's current
// record, or a fixed one. A service made once per process must not keep the record it was made
// with, since a rejoin replaces the admin token in it.
class CredentialsSource {
 public:
  CredentialsSource() = default;
  CredentialsSource(std::nullptr_t) {}  // NOLINT: no credentials, as a null record
  // A fixed record converts, and so does an executor.
  template <class T>
  requires std::is_convertible_v<std::shared_ptr<T>, AuthProviderCredentialsPtr> CredentialsSource(
      std::shared_ptr<T> fixed)  // NOLINT
      : fixed_(std::move(fixed)) {}
  template <class T>
  requires std::is_convertible_v<std::shared_ptr<T>, JoinExecutorPtr> CredentialsSource(
      std::shared_ptr<T> executor)  // NOLINT
      : executor_(std::move(executor)) {}

  // The record to use now; null only for a source made without one.
  AuthProviderCredentialsPtr Current() const;

  // Runs `call` with the current record. When the access service refuses its admin token (a
  // reply of status 401) and the source is an executor, the process's single rejoin runs
  // (AwaitRejoin) unless another one already replaced the token, and `call` runs once more with
  // the new record. Without a new token the call's own error comes back.
  commons::Status WithAdminRetry(
      const commons::Context& ctx,
      const std::function<commons::Status(const AuthProviderCredentials&)>& call) const;

 private:
  AuthProviderCredentialsPtr fixed_;
  JoinExecutorPtr executor_;
};

// Tests shorten them.
struct ExecutorTimings {
  commons::Duration rejoinHold = kRejoinAttemptInterval;
  commons::Duration routerCallTimeout = kRegisterServiceRequestTimeout;
};

// `serviceInfo` may be null (the join sends empty ids; the router calls send empty records);
// `serverVersion` may be null.
JoinExecutorPtr InitExecutor(AuthProviderCredentialsPtr credentials, std::string joinKey,
                             std::shared_ptr<const registry::RegisterServiceRequest> serviceInfo,
                             std::optional<models::ServiceVersion> serverVersion,
                             RouterServicePtr routerService, BootstrapLoggerPtr logger,
                             ExecutorTimings timings = {});

}  // namespace access_client::join
