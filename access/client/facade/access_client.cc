#include "access/client/facade/access_client.h"

#include <mutex>
#include <utility>

#include "access/client/rest/client_base.h"
#include "access/client/facade/access_client_impl.h"

namespace access_client::service {
namespace {

std::shared_ptr<const traceid_appender::TraceIdSupplier> Copy(
    const traceid_appender::TraceIdSupplier* supplier) {
  if (supplier == nullptr) return nullptr;
  return std::make_shared<const traceid_appender::TraceIdSupplier>(*supplier);
}

grpc_client::AdminTokenFunc AdminTokenOf(const utils::JoinExecutorPtr& executor) {
  return [executor] { return executor->GetCredentials()->GetAdminToken(); };
}

// A copy of a record to change before it is installed: a record in use is never changed.
std::shared_ptr<utils::AuthProviderCredentials> Copy(const utils::AuthProviderCredentials& c) {
  if (const auto* a = dynamic_cast<const utils::AccessCredentials*>(&c)) {
    return std::make_shared<utils::AccessCredentials>(*a);
  }
  if (const auto* b = dynamic_cast<const utils::BinMgrCredentials*>(&c)) {
    return std::make_shared<utils::BinMgrCredentials>(*b);
  }
  return utils::NewCredentialsService(c.GetBinMgrUrl(), c.GetAccessUrl(), c.GetAdminToken());
}

// The offline client's executor: it holds the credentials it is given and never joins.
class emptyJoinExecutor final : public utils::JoinExecutor {
 public:
  utils::AuthProviderCredentialsPtr GetCredentials() const override {
    std::lock_guard lock(mu_);
    return credentials_;
  }
  commons::Result<utils::AuthProviderCredentialsPtr> JoinAndGetCredentials(
      const commons::Context&) override {
    return commons::Unexpected(Offline());
  }
  commons::Status RegisterInRouter(const commons::Context&) override {
    return commons::Unexpected(Offline());
  }
  commons::Status RejoinAndUpdateCredentials(const commons::Context&) override {
    return commons::Unexpected(Offline());
  }
  void SetResetCertFunc(utils::ResetRootCertificateFunc) override {}
  void UpdateCredentials(utils::AuthProviderCredentialsPtr credentials) override {
    std::lock_guard lock(mu_);
    credentials_ = std::move(credentials);
  }
  std::function<commons::Status()> ClaimRejoin(const commons::Context&) override { return {}; }

 private:
  static commons::Error Offline() {
    return commons::Error(commons::kinds::kFailedPrecondition,
                          "offline access client: no join with the access service");
  }
  mutable std::mutex mu_;
  utils::AuthProviderCredentialsPtr credentials_ = std::make_shared<utils::AccessCredentials>();
};

// Every process-wide instance the facade hands out.
void ResetInstances() {
  ResetAccessSystemServiceForTest();
  ResetConfigService();
  ResetTokenServices();
  ResetCertificateService();
  ResetAccessPermissionsService();
}

// The permission cache's administrator check, as the token service asks it.
class aclAdmin final : public AdminAcl {
 public:
  explicit aclAdmin(permissions_cache::AclPtr acl) : acl_(std::move(acl)) {}
  commons::Result<bool> IsAdmin(const commons::Context& ctx, const std::string& userName,
                                bool userPermissionsApply,
                                const std::vector<std::string>& additionalGroupNames) override {
    return acl_->IsAdmin(ctx, userName, userPermissionsApply, additionalGroupNames);
  }

 private:
  permissions_cache::AclPtr acl_;
};

}  // namespace

commons::Status accessClient::Close() {
  if (parts_.onClose) parts_.onClose();
  auto closed = parts_.grpcClientProducer->Close();
  ResetInstances();
  return closed;
}

permissions_cache::AclPtr accessClient::GetOrCreateAcl() {
  return acl_.GetOrCreate([this] { return initAcl(); });
}

permissions_cache::AclPtr accessClient::initAcl() {
  return service::initAcl(parts_.lifecycleContext, weak_from_this(), Channels(),
                          parts_.resubscribeCycle);
}

std::shared_ptr<AccessPermissionsService> accessClient::GetPermissionService() {
  return NewAccessPermissionsService(parts_.lifecycleContext, GetCredentials(), *this);
}

GrpcChannelSource accessClient::Channels() const {
  return [producer = parts_.grpcClientProducer](const commons::Context& ctx) {
    return grpc_client::GetConnection(*producer, ctx);
  };
}

std::shared_ptr<AccessTokenService> accessClient::GetTokenService() {
  // The shared-settings service, then the permissions service with the ACL and its stream, as
  // every call of this getter does.
  auto configService = GetConfigService();
  auto permissions = GetPermissionService();
  return NewAccessTokenService(GetCredentials(), Channels(), std::move(configService),
                               std::make_shared<aclAdmin>(permissions->GetAcl()));
}

std::shared_ptr<SlimTokenService> accessClient::GetPermissionLessTokenService() {
  auto configService = GetConfigService();
  return NewPermissionLessAccessTokenService(GetCredentials(), parts_.tokenVerificationMetadata,
                                             Channels(), std::move(configService));
}

std::shared_ptr<ConfigService> accessClient::GetConfigService() {
  return NewConfigService(GetCredentials(), parts_.traceIdSupplier.get(), parts_.resubscribeCycle);
}

std::shared_ptr<AccessSystemService> accessClient::GetSystemService() {
  return NewAccessSystemService(GetCredentials(), parts_.traceIdSupplier.get());
}

ProjectServicePtr accessClient::NewProjectService() {
  return NewAccessProjectService(parts_.lifecycleContext, Channels(), parts_.traceIdSupplier.get(),
                                 parts_.resubscribeCycle, defaultSubscribeProjectChannelBuffer,
                                 ProjectAclOf(GetOrCreateAcl()));
}

void accessClient::SetProxy(bool enabled, utils::ProxyConfigFunc proxyConfig) {
  auto next = Copy(*GetCredentials());
  next->SetProxy(enabled, std::move(proxyConfig));
  parts_.joinExecutor->UpdateCredentials(std::move(next));
}

void accessClient::SetUrl(std::string binMgrUrl, std::string accessUrl) {
  auto next = Copy(*GetCredentials());
  next->SetUrl(std::move(binMgrUrl), std::move(accessUrl));
  parts_.joinExecutor->UpdateCredentials(std::move(next));
}

PlatformConfigServicePtr accessClient::NewPlatformConfigService() {
  return NewAccessPlatformConfigService(parts_.lifecycleContext, GetCredentials(),
                                        parts_.grpcClientProducer, parts_.traceIdSupplier.get(),
                                        parts_.resubscribeCycle, commons::Duration::zero(),
                                        commons::Duration::zero());
}

void accessClient::ResetCertificate() {
  // Only a service that exists holds a key. Creating one here would pin the process's instance to
  // this client's credentials: the bootstrap's direct client, which has no admin token.
  if (auto tokens = CurrentAccessTokenService()) tokens->VerificationMetadata().ClearAccessPublicKey();
}

AccessClientPtr NewAccessClientImplWithJoin(
    utils::AuthProviderCredentialsPtr credentials,
    const traceid_appender::TraceIdSupplier* traceIdSupplier, utils::JoinExecutorPtr executor) {
  return NewAccessClientImplWithConfig(std::move(credentials), traceIdSupplier,
                                       utils::HttpClient(), std::move(executor));
}

AccessClientPtr NewAccessClientImplWithConfig(
    utils::AuthProviderCredentialsPtr credentials,
    const traceid_appender::TraceIdSupplier* traceIdSupplier, utils::HTTPClientPtr httpClient,
    utils::JoinExecutorPtr executor) {
  return newAccessClientImplWithConfig(nullptr, std::move(credentials), traceIdSupplier,
                                       std::move(httpClient), std::move(executor));
}

AccessClientPtr NewOfflineAccessClient(TokenVerificationMetadataPtr metadata,
                                       const traceid_appender::TraceIdSupplier* traceIdSupplier) {
  return newAccessClientImplWithConfig(std::move(metadata),
                                       std::make_shared<utils::AccessCredentials>(),
                                       traceIdSupplier, nullptr,
                                       std::make_shared<emptyJoinExecutor>());
}

AccessClientPtr newAccessClientImplWithConfig(
    TokenVerificationMetadataPtr metadata, utils::AuthProviderCredentialsPtr credentials,
    const traceid_appender::TraceIdSupplier* traceIdSupplier, utils::HTTPClientPtr httpClient,
    utils::JoinExecutorPtr executor) {
  if (!metadata) metadata = std::make_shared<TokenVerificationMetadata>();
  executor->UpdateCredentials(credentials);
  client::SetBaseClient(client::NewAccessClientBase());
  if (httpClient) (void)httpClient->Build();
  auto [lifecycle, cancel] = commons::WithCancel(commons::Context::Background());
  std::shared_ptr<AccessSystemService> system =
      NewAccessSystemService(credentials, traceIdSupplier);
  grpc_client::ConnectionInfoFunc address =
      [system](const commons::Context& ctx) { return system->ConnectionInfo(ctx); };
  if (metadata->ShouldBypassServer()) {
    address = [](const commons::Context&) -> commons::Result<models::ConnectionInfo> {
      return commons::Unexpected(
          commons::Error(commons::kinds::kFailedPrecondition,
                         "offline access client: no connection to the access service"));
    };
  }
  auto producer = grpc_client::NewGrpcClientProducer(lifecycle, AdminTokenOf(executor),
                                                     std::move(address), traceIdSupplier, executor);
  return std::make_shared<accessClient>(accessClient::Parts{
      .lifecycleContext = lifecycle,
      .onClose = std::move(cancel),
      .grpcClientProducer = std::move(producer),
      .routerService = nullptr,
      .traceIdSupplier = Copy(traceIdSupplier),
      .resubscribeCycle = commons::Duration(0),
      .joinExecutor = std::move(executor),
      .joinAccessClient = nullptr,
      .tokenVerificationMetadata = std::move(metadata),
  });
}

AccessClientPtr newAccessClientRouterImplWithConfig(
    const commons::Context& ctx, utils::AuthProviderCredentialsPtr credentials,
    utils::RouterServicePtr routerService,
    const traceid_appender::TraceIdSupplier* traceIdSupplier, utils::HTTPClientPtr httpClient,
    utils::JoinExecutorPtr executor) {
  return newAccessClientRouterImpl(ctx, std::move(credentials), std::move(routerService),
                                   traceIdSupplier, std::move(httpClient), std::move(executor),
                                   nullptr);
}

AccessClientPtr newAccessClientRouterImpl(const commons::Context& ctx,
                                          utils::AuthProviderCredentialsPtr credentials,
                                          utils::RouterServicePtr routerService,
                                          const traceid_appender::TraceIdSupplier* traceIdSupplier,
                                          utils::HTTPClientPtr httpClient,
                                          utils::JoinExecutorPtr executor,
                                          AccessClientPtr joinAccessClient) {
  executor->UpdateCredentials(std::move(credentials));
  client::SetBaseClient(traceIdSupplier != nullptr
                            ? client::NewAccessClientBaseWithTraceId(*traceIdSupplier)
                            : client::NewAccessClientBase());
  if (httpClient) (void)httpClient->Build();
  models::ConnectionInfo fixed{routerService->GrpcAddress()};
  auto [lifecycle, cancel] = commons::WithCancel(ctx);
  auto producer = grpc_client::NewGrpcClientProducer(
      lifecycle, AdminTokenOf(executor),
      [fixed](const commons::Context&) -> commons::Result<models::ConnectionInfo> {
        return fixed;
      },
      traceIdSupplier, executor);
  return std::make_shared<accessClient>(accessClient::Parts{
      .lifecycleContext = lifecycle,
      .onClose = std::move(cancel),
      .grpcClientProducer = std::move(producer),
      .routerService = std::move(routerService),
      .traceIdSupplier = Copy(traceIdSupplier),
      .resubscribeCycle = DefaultResubscribeCycle,
      .joinExecutor = std::move(executor),
      .joinAccessClient = std::move(joinAccessClient),
      .tokenVerificationMetadata = std::make_shared<TokenVerificationMetadata>(),
  });
}

void ResetAccessClientInstancesForTest() {
  (void)grpc_client::CloseGrpcConnection();
  ResetInstances();
}

}  // namespace access_client::service
