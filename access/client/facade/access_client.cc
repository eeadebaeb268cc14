#include "access/client/facade/access_client.h"

#include <mutex>
#include <utility>

#include "access/client/facade/access_client_impl.h"
#include "access/client/rest/client_base.h"
#include "commons/base/format.h"

namespace access_client::facade {
namespace {

std::shared_ptr<const traceid_appender::TraceIdSupplier> Copy(
    const traceid_appender::TraceIdSupplier* supplier) {
  if (supplier == nullptr) return nullptr;
  return std::make_shared<const traceid_appender::TraceIdSupplier>(*supplier);
}

connection::AdminTokenFunc AdminTokenOf(const join::JoinExecutorPtr& executor) {
  return [executor] { return executor->GetCredentials()->GetAdminToken(); };
}

// A copy of a record to change before it is installed: a record in use is never changed.
std::shared_ptr<join::AuthProviderCredentials> Copy(const join::AuthProviderCredentials& c) {
  if (const auto* a = dynamic_cast<const join::AccessCredentials*>(&c)) {
    return std::make_shared<join::AccessCredentials>(*a);
  }
  if (const auto* b = dynamic_cast<const join::BinMgrCredentials*>(&c)) {
    return std::make_shared<join::BinMgrCredentials>(*b);
  }
  return join::NewCredentialsService(c.GetBinMgrUrl(), c.GetAccessUrl(), c.GetAdminToken());
}

// The offline client's executor: it holds the credentials it is given and never joins.
class EmptyJoinExecutor final : public join::JoinExecutor {
 public:
  join::AuthProviderCredentialsPtr GetCredentials() const override {
    std::lock_guard lock(mu_);
    return credentials_;
  }
  commons::Result<join::AuthProviderCredentialsPtr> JoinAndGetCredentials(
      const commons::Context&) override {
    return commons::Unexpected(Offline());
  }
  commons::Status RegisterInRouter(const commons::Context&) override {
    return commons::Unexpected(Offline());
  }
  commons::Status RejoinAndUpdateCredentials(const commons::Context&) override {
    return commons::Unexpected(Offline());
  }
  void SetResetCertFunc(join::ResetRootCertificateFunc) override {}
  void UpdateCredentials(join::AuthProviderCredentialsPtr credentials) override {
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
  join::AuthProviderCredentialsPtr credentials_ = std::make_shared<join::AccessCredentials>();
};

// Every process-wide instance the facade hands out.
void ResetInstances() {
  system::ResetAccessSystemServiceForTest();
  system::ResetConfigService();
  tokens::ResetTokenServices();
  tokens::ResetCertificateService();
  permissions::ResetAccessPermissionsService();
}

// The permission cache's administrator check, as the token service asks it.
class AclAdmin final : public tokens::AdminAcl {
 public:
  explicit AclAdmin(permissions::AclPtr acl) : acl_(std::move(acl)) {}
  commons::Result<bool> IsAdmin(const commons::Context& ctx, const std::string& userName,
                                bool userPermissionsApply,
                                const std::vector<std::string>& additionalGroupNames) override {
    return acl_->IsAdmin(ctx, userName, userPermissionsApply, additionalGroupNames);
  }

 private:
  permissions::AclPtr acl_;
};

}  // namespace

commons::Status AccessClientImpl::Close() {
  if (parts_.onClose) parts_.onClose();
  auto closed = parts_.grpcClientProducer->Close();
  ResetInstances();
  return closed;
}

permissions::AclPtr AccessClientImpl::GetOrCreateAcl() {
  return acl_.GetOrCreate([this] { return initAcl(); });
}

permissions::AclPtr AccessClientImpl::initAcl() {
  return permissions::InitAcl(parts_.lifecycleContext, weak_from_this(), Channels(),
                              parts_.resubscribeCycle);
}

std::shared_ptr<permissions::AccessPermissionsService> AccessClientImpl::GetPermissionService() {
  return permissions::NewAccessPermissionsService(parts_.lifecycleContext, parts_.joinExecutor,
                                                  *this);
}

tokens::GrpcChannelSource AccessClientImpl::Channels() const {
  return [producer = parts_.grpcClientProducer](const commons::Context& ctx) {
    return connection::GetConnection(*producer, ctx);
  };
}

std::shared_ptr<tokens::AccessTokenService> AccessClientImpl::GetTokenService() {
  // The shared-settings service, then the permissions service with the ACL and its stream, as
  // every call of this getter does.
  auto configService = GetConfigService();
  auto permissions = GetPermissionService();
  return tokens::NewAccessTokenService(parts_.joinExecutor, Channels(), std::move(configService),
                                       std::make_shared<AclAdmin>(permissions->GetAcl()));
}

std::shared_ptr<tokens::SlimTokenService> AccessClientImpl::GetPermissionLessTokenService() {
  auto configService = GetConfigService();
  return tokens::NewPermissionLessAccessTokenService(
      parts_.joinExecutor, parts_.tokenVerificationMetadata, Channels(), std::move(configService));
}

std::shared_ptr<system::ConfigService> AccessClientImpl::GetConfigService() {
  return system::NewConfigService(GetCredentials(), parts_.traceIdSupplier.get(),
                                  parts_.resubscribeCycle);
}

std::shared_ptr<system::AccessSystemService> AccessClientImpl::GetSystemService() {
  return system::NewAccessSystemService(GetCredentials(), parts_.traceIdSupplier.get());
}

projects::ProjectServicePtr AccessClientImpl::NewProjectService() {
  return projects::NewAccessProjectService(
      parts_.lifecycleContext, Channels(), parts_.traceIdSupplier.get(), parts_.resubscribeCycle,
      projects::kDefaultSubscribeProjectChannelBuffer, projects::ProjectAclOf(GetOrCreateAcl()));
}

void AccessClientImpl::SetProxy(bool enabled, rest::ProxyConfigFunc proxyConfig) {
  auto next = Copy(*GetCredentials());
  next->SetProxy(enabled, std::move(proxyConfig));
  parts_.joinExecutor->UpdateCredentials(std::move(next));
}

void AccessClientImpl::SetUrl(std::string binMgrUrl, std::string accessUrl) {
  auto next = Copy(*GetCredentials());
  next->SetUrl(std::move(binMgrUrl), std::move(accessUrl));
  parts_.joinExecutor->UpdateCredentials(std::move(next));
}

platform_config::PlatformConfigServicePtr AccessClientImpl::NewPlatformConfigService() {
  return platform_config::NewAccessPlatformConfigService(
      parts_.lifecycleContext, GetCredentials(), parts_.grpcClientProducer,
      parts_.traceIdSupplier.get(), parts_.resubscribeCycle, commons::Duration::zero(),
      commons::Duration::zero());
}

void AccessClientImpl::ResetCertificate() {
  // Only a service that exists holds a key. Creating one here would pin the process's instance to
  // this client's credentials: the bootstrap's direct client, which has no admin token.
  if (auto tokens = tokens::CurrentAccessTokenService())
    tokens->VerificationMetadata().ClearAccessPublicKey();
}

AccessClientPtr NewAccessClientImplWithJoin(
    join::AuthProviderCredentialsPtr credentials,
    const traceid_appender::TraceIdSupplier* traceIdSupplier, join::JoinExecutorPtr executor) {
  return NewAccessClientImplWithConfig(std::move(credentials), traceIdSupplier, rest::HttpClient(),
                                       std::move(executor));
}

AccessClientPtr NewAccessClientImplWithConfig(
    join::AuthProviderCredentialsPtr credentials,
    const traceid_appender::TraceIdSupplier* traceIdSupplier, rest::HTTPClientPtr httpClient,
    join::JoinExecutorPtr executor) {
  return NewAccessClientImplWithMetadata(nullptr, std::move(credentials), traceIdSupplier,
                                         std::move(httpClient), std::move(executor));
}

AccessClientPtr NewOfflineAccessClient(tokens::TokenVerificationMetadataPtr metadata,
                                       const traceid_appender::TraceIdSupplier* traceIdSupplier) {
  return NewAccessClientImplWithMetadata(
      std::move(metadata), std::make_shared<join::AccessCredentials>(), traceIdSupplier, nullptr,
      std::make_shared<EmptyJoinExecutor>());
}

AccessClientPtr NewAccessClientImplWithMetadata(
    tokens::TokenVerificationMetadataPtr metadata, join::AuthProviderCredentialsPtr credentials,
    const traceid_appender::TraceIdSupplier* traceIdSupplier, rest::HTTPClientPtr httpClient,
    join::JoinExecutorPtr executor) {
  if (!metadata) metadata = std::make_shared<tokens::TokenVerificationMetadata>();
  executor->UpdateCredentials(credentials);
  rest::SetBaseClient(rest::NewAccessClientBase());
  if (httpClient) (void)httpClient->Build();
  auto [lifecycle, cancel] = commons::WithCancel(commons::Context::Background());
  std::shared_ptr<system::AccessSystemService> system =
      system::NewAccessSystemService(credentials, traceIdSupplier);
  // The connection is plaintext and carries the admin token: only to this machine.
  connection::ConnectionInfoFunc address =
      [system](const commons::Context& ctx) -> commons::Result<models::ConnectionInfo> {
    auto info = system->ConnectionInfo(ctx);
    if (info && !connection::IsLoopbackTarget(info->GrpcInfo)) {
      return commons::Unexpected(
          commons::Errorf(commons::kinds::kPermissionDenied,
                          "refusing to send the admin token in clear to %q: not a loopback address",
                          info->GrpcInfo));
    }
    return info;
  };
  if (metadata->ShouldBypassServer()) {
    address = [](const commons::Context&) -> commons::Result<models::ConnectionInfo> {
      return commons::Unexpected(
          commons::Error(commons::kinds::kFailedPrecondition,
                         "offline access client: no connection to the access service"));
    };
  }
  auto producer = connection::NewGrpcClientProducer(lifecycle, AdminTokenOf(executor),
                                                    std::move(address), traceIdSupplier, executor);
  return std::make_shared<AccessClientImpl>(AccessClientImpl::Parts{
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

AccessClientPtr NewAccessClientRouterImplWithConfig(
    const commons::Context& ctx, join::AuthProviderCredentialsPtr credentials,
    join::RouterServicePtr routerService, const traceid_appender::TraceIdSupplier* traceIdSupplier,
    rest::HTTPClientPtr httpClient, join::JoinExecutorPtr executor) {
  return NewAccessClientRouterImpl(ctx, std::move(credentials), std::move(routerService),
                                   traceIdSupplier, std::move(httpClient), std::move(executor),
                                   nullptr);
}

AccessClientPtr NewAccessClientRouterImpl(const commons::Context& ctx,
                                          join::AuthProviderCredentialsPtr credentials,
                                          join::RouterServicePtr routerService,
                                          const traceid_appender::TraceIdSupplier* traceIdSupplier,
                                          rest::HTTPClientPtr httpClient,
                                          join::JoinExecutorPtr executor,
                                          AccessClientPtr joinAccessClient) {
  executor->UpdateCredentials(std::move(credentials));
  rest::SetBaseClient(traceIdSupplier != nullptr
                          ? rest::NewAccessClientBaseWithTraceId(*traceIdSupplier)
                          : rest::NewAccessClientBase());
  if (httpClient) (void)httpClient->Build();
  models::ConnectionInfo fixed{routerService->GrpcAddress()};
  auto [lifecycle, cancel] = commons::WithCancel(ctx);
  auto producer = connection::NewGrpcClientProducer(
      lifecycle, AdminTokenOf(executor),
      [fixed](const commons::Context&) -> commons::Result<models::ConnectionInfo> { return fixed; },
      traceIdSupplier, executor);
  return std::make_shared<AccessClientImpl>(AccessClientImpl::Parts{
      .lifecycleContext = lifecycle,
      .onClose = std::move(cancel),
      .grpcClientProducer = std::move(producer),
      .routerService = std::move(routerService),
      .traceIdSupplier = Copy(traceIdSupplier),
      .resubscribeCycle = platform_config::kDefaultResubscribeCycle,
      .joinExecutor = std::move(executor),
      .joinAccessClient = std::move(joinAccessClient),
      .tokenVerificationMetadata = std::make_shared<tokens::TokenVerificationMetadata>(),
  });
}

void ResetAccessClientInstancesForTest() {
  (void)connection::CloseGrpcConnection();
  ResetInstances();
}

}  // namespace access_client::facade
