#include "access/client/facade/bootstrap.h"

#include <atomic>
#include <utility>

#include "access/client/facade/access_client_impl.h"
#include "access/client/join/router.h"
#include "commons/base/format.h"
#include "commons/log/logger.h"
#include "commons/utils/jobutil/jobutil.h"

namespace access_client::facade {
namespace {

using commons::Errorf;
using commons::Sprintf;
using commons::Unexpected;

constexpr commons::Duration kPingPause = std::chrono::seconds(1);
constexpr std::string_view kOwnPingFailure = "bad response status: ";

// What a failed ping attempt tells the operator.
commons::Error PingFailure(const commons::Error& err, const std::string& accessUrl) {
  std::optional<int> status = rest::StatusCodeOf(err);
  if (status == 502) {
    return Errorf(
        "Error while trying to connect to service registry (Bad Gateway). Please review router "
        "request log for additional information");
  }
  // A reply under 400 other than 200: the ping's own error.
  if (!status && err.message().starts_with(kOwnPingFailure)) return err;
  return Errorf("Error while trying to connect to local router at address '%s': %w", accessUrl,
                err);
}

class AccessClientBootstrapImpl final : public AccessClientBootstrap {
 public:
  AccessClientBootstrapImpl(
      AccessClientPtr joinAccessClient, join::RouterServicePtr routerService,
      join::BootstrapLoggerPtr logger,
      std::shared_ptr<const traceid_appender::TraceIdSupplier> traceIdSupplier,
      join::JoinExecutorPtr joinExecutor)
      : joinAccessClient_(std::move(joinAccessClient)),
        routerService_(std::move(routerService)),
        logger_(std::move(logger)),
        traceIdSupplier_(std::move(traceIdSupplier)),
        joinExecutor_(std::move(joinExecutor)) {}

  commons::Result<AccessClientPtr> InitClient(const commons::Context& ctx,
                                              std::vector<InitClientOptFunc> opts) override {
    InitClientOpts options;
    for (auto& opt : opts) {
      if (opt) opt(options);
    }
    if (!options.httpClient) options.httpClient = rest::HttpClient();
    auto [joinCtx, cancel] = commons::WithTimeout(ctx, options.joinTimeout);
    auto joined = Join(joinCtx);
    cancel();
    if (!joined) return Unexpected(joined.error());
    return NewAccessClientRouterImpl(ctx, std::move(*joined), routerService_,
                                     traceIdSupplier_.get(), std::move(options.httpClient),
                                     joinExecutor_, joinAccessClient_);
  }

 private:
  commons::Result<join::AuthProviderCredentialsPtr> Join(const commons::Context& joinCtx) {
    if (auto pinged = pingAccess(joinCtx); !pinged) return Unexpected(pinged.error());
    auto joined = joinExecutor_->JoinAndGetCredentials(joinCtx);
    if (!joined) return joined;
    if (auto st = joinExecutor_->RegisterInRouter(joinCtx); !st) return Unexpected(st.error());
    return joined;
  }

  commons::Status pingAccess(const commons::Context& joinCtx) {
    std::string accessUrl = joinExecutor_->GetCredentials()->GetAccessUrl();
    logger_->Debug(Sprintf("Cluster join: Pinging service registry on '%s'", accessUrl));
    auto system = joinAccessClient_->GetSystemService();
    auto attempts = std::make_shared<std::atomic<int>>(0);
    auto pinged = commons::jobutil::RetryWithContext(
        joinCtx, commons::log::NilLogger(), "Service registry ping", kPingPause,
        [system, attempts, accessUrl,
         logger = logger_](const commons::Context& ctx) -> commons::Status {
          int attempt = ++*attempts;
          auto st = system->Ping(ctx);
          if (st) return {};
          commons::Error failure = PingFailure(st.error(), accessUrl);
          std::string line =
              Sprintf("Cluster join: Retry %d: Service registry ping failed, will retry. Error: %v",
                      attempt, failure);
          if (attempt % 5 == 0) {
            logger->Info(line);
          } else {
            logger->Debug(line);
          }
          return Unexpected(failure);
        });
    if (!pinged) {
      return Unexpected(Errorf("Cluster join: Service registry ping failed; %w", pinged.error()));
    }
    logger_->Debug("Cluster join: Successfully pinged service registry");
    return {};
  }

  AccessClientPtr joinAccessClient_;
  join::RouterServicePtr routerService_;
  join::BootstrapLoggerPtr logger_;
  std::shared_ptr<const traceid_appender::TraceIdSupplier> traceIdSupplier_;
  join::JoinExecutorPtr joinExecutor_;
};

}  // namespace

AccessClientBootstrapPtr NewAccessClientBootstrap(
    int routerPort, std::shared_ptr<const join::registry::RegisterServiceRequest> serviceInfo,
    std::string joinKey, join::BootstrapLoggerPtr logger) {
  return NewAccessClientBootstrapWithTrace(
      routerPort, std::move(serviceInfo), std::move(joinKey), std::move(logger),
      &traceid_appender::DefaultTraceIdSupplier(), std::nullopt);
}

AccessClientBootstrapPtr NewAccessClientBootstrapWithTrace(
    int routerPort, std::shared_ptr<const join::registry::RegisterServiceRequest> serviceInfo,
    std::string joinKey, join::BootstrapLoggerPtr logger,
    const traceid_appender::TraceIdSupplier* traceIdSupplier,
    std::optional<models::ServiceVersion> serverVersion) {
  if (!logger) logger = join::NewBootstrapLogger({}, {});
  join::AuthProviderCredentialsPtr credentials =
      join::NewCredentialsService(Sprintf("http://localhost:%d/depotry", routerPort),
                                  Sprintf("http://localhost:%d/access", routerPort), "");
  auto routerService = join::NewRouterService(Sprintf("localhost:%d", routerPort), traceIdSupplier);
  auto executor = join::InitExecutor(credentials, std::move(joinKey), std::move(serviceInfo),
                                     std::move(serverVersion), routerService, logger);
  auto direct = NewAccessClientImplWithJoin(credentials, traceIdSupplier, executor);
  // Weak: the direct client owns the executor, and the router-mode client owns the direct one.
  std::weak_ptr<AccessClient> weak = direct;
  executor->SetResetCertFunc([weak] {
    if (auto client = weak.lock()) client->ResetCertificate();
  });
  std::shared_ptr<const traceid_appender::TraceIdSupplier> supplier;
  if (traceIdSupplier != nullptr) {
    supplier = std::make_shared<const traceid_appender::TraceIdSupplier>(*traceIdSupplier);
  }
  return std::make_unique<AccessClientBootstrapImpl>(std::move(direct), std::move(routerService),
                                                     std::move(logger), std::move(supplier),
                                                     std::move(executor));
}

}  // namespace access_client::facade
