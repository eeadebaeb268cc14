// The access client's implementation, shared by its modes. Private to access/client/service.
#pragma once

#include <memory>
#include <string>

#include "access/client/facade/access_client.h"
#include "access/client/permissions/acl_slot.h"

namespace access_client::facade {

class AccessClientImpl final : public AccessClient,
                               public std::enable_shared_from_this<AccessClientImpl> {
 public:
  struct Parts {
    commons::Context lifecycleContext;
    commons::CancelFunc onClose;
    connection::AccessGrpcClientProducerPtr grpcClientProducer;
    join::RouterServicePtr routerService;  // router mode only
    std::shared_ptr<const traceid_appender::TraceIdSupplier> traceIdSupplier;
    commons::Duration resubscribeCycle{0};
    join::JoinExecutorPtr joinExecutor;
    // Router mode built by the bootstrap: its direct client, whose certificate reset the executor
    // calls after a rejoin. Owned here, so that the executor's callback need not own it.
    AccessClientPtr joinAccessClient;
    // A fresh empty one in direct and router mode; the caller's in offline mode.
    tokens::TokenVerificationMetadataPtr tokenVerificationMetadata;
  };

  explicit AccessClientImpl(Parts parts) : parts_(std::move(parts)) {}

  commons::Status Close() override;
  std::string GetBinMgrUrl() const override { return GetCredentials()->GetBinMgrUrl(); }
  std::shared_ptr<tokens::CertificateService> GetCertificateService() override {
    return tokens::GetCertificateServiceInstance(parts_.joinExecutor);
  }
  std::shared_ptr<system::ConfigService> GetConfigService() override;
  join::AuthProviderCredentialsPtr GetCredentials() const override {
    return parts_.joinExecutor->GetCredentials();
  }
  std::string GetDirectAccessUrl() const override { return GetCredentials()->GetAccessUrl(); }
  std::shared_ptr<accounts::AccessGroupService> GetGroupService() override {
    return accounts::NewAccessGroupClient(GetCredentials());
  }
  connection::AccessGrpcClientProducerPtr GetGrpcClientProducer() const override {
    return parts_.grpcClientProducer;
  }
  std::unique_ptr<join::RegistrationService> GetRegistrationServiceBasic() const override {
    return join::NewAccessRegistrationService(GetCredentials());
  }
  permissions::AclPtr GetOrCreateAcl() override;
  std::shared_ptr<permissions::AccessPermissionsService> GetPermissionService() override;
  std::shared_ptr<accounts::AccessUserService> GetUserService() override {
    return accounts::NewAccessUserService(GetCredentials());
  }
  std::shared_ptr<tokens::SlimTokenService> GetPermissionLessTokenService() override;
  join::RouterServicePtr GetRouterService() const override { return parts_.routerService; }
  std::shared_ptr<system::AccessSystemService> GetSystemService() override;
  std::shared_ptr<tokens::AccessTokenService> GetTokenService() override;
  void SetProxy(bool enabled, rest::ProxyConfigFunc proxyConfig) override;
  void SetUrl(std::string binMgrUrl, std::string accessUrl) override;
  platform_config::PlatformConfigServicePtr NewPlatformConfigService() override;
  void ResetCertificate() override;
  std::shared_ptr<accounts::AccessAuthService> GetAuthService() const override {
    return accounts::NewAccessAuthService(GetCredentials());
  }
  std::shared_ptr<accounts::AccessSsoService> GetSsoService() const override {
    return accounts::NewAccessSsoService(GetCredentials());
  }
  std::shared_ptr<accounts::ImportService> GetImportServiceBasic() const override {
    return accounts::NewAccessImportService(GetCredentials());
  }
  std::shared_ptr<accounts::TopologyService> GetTopologyService() const override {
    return accounts::NewTopologyService(GetCredentials(), parts_.traceIdSupplier.get());
  }
  projects::ProjectServicePtr NewProjectService() override;

  const commons::Context& GetLifecycleContext() const override { return parts_.lifecycleContext; }
  commons::Duration GetResubscribeCycle() const override { return parts_.resubscribeCycle; }
  const traceid_appender::TraceIdSupplier* GetTraceIdSupplier() const override {
    return parts_.traceIdSupplier.get();
  }
  join::JoinExecutorPtr GetJoinExecutor() const override { return parts_.joinExecutor; }
  tokens::TokenVerificationMetadataPtr GetTokenVerificationMetadata() const override {
    return parts_.tokenVerificationMetadata;
  }

 private:
  permissions::AclPtr initAcl();
  // The process's connection through this client's producer, for the token services.
  tokens::GrpcChannelSource Channels() const;

  const Parts parts_;
  permissions::AclSlot acl_;
};

// NewAccessClientRouterImplWithConfig that also keeps `joinAccessClient` alive.
AccessClientPtr NewAccessClientRouterImpl(const commons::Context& ctx,
                                          join::AuthProviderCredentialsPtr credentials,
                                          join::RouterServicePtr routerService,
                                          const traceid_appender::TraceIdSupplier* traceIdSupplier,
                                          rest::HTTPClientPtr httpClient,
                                          join::JoinExecutorPtr executor,
                                          AccessClientPtr joinAccessClient);

}  // namespace access_client::facade
