// The access client's implementation, shared by its modes. Private to access/client/service.
#pragma once

#include <memory>
#include <string>

#include "access/client/permissions/acl_slot.h"
#include "access/client/facade/access_client.h"

namespace access_client::service {

class accessClient final : public AccessClient,
                           public std::enable_shared_from_this<accessClient> {
 public:
  struct Parts {
    commons::Context lifecycleContext;
    commons::CancelFunc onClose;
    grpc_client::AccessGrpcClientProducerPtr grpcClientProducer;
    utils::RouterServicePtr routerService;  // router mode only
    std::shared_ptr<const traceid_appender::TraceIdSupplier> traceIdSupplier;
    commons::Duration resubscribeCycle{0};
    utils::JoinExecutorPtr joinExecutor;
    // Router mode built by the bootstrap: its direct client, whose certificate reset the executor
    // calls after a rejoin. Owned here, so that the executor's callback need not own it.
    AccessClientPtr joinAccessClient;
    // A fresh empty one in direct and router mode; the caller's in offline mode.
    TokenVerificationMetadataPtr tokenVerificationMetadata;
  };

  explicit accessClient(Parts parts) : parts_(std::move(parts)) {}

  commons::Status Close() override;
  std::string GetBinMgrUrl() const override { return GetCredentials()->GetBinMgrUrl(); }
  std::shared_ptr<CertificateService> GetCertificateService() override {
    return GetCertificateServiceInstance(GetCredentials());
  }
  std::shared_ptr<ConfigService> GetConfigService() override;
  utils::AuthProviderCredentialsPtr GetCredentials() const override {
    return parts_.joinExecutor->GetCredentials();
  }
  std::string GetDirectAccessUrl() const override { return GetCredentials()->GetAccessUrl(); }
  std::shared_ptr<AccessGroupService> GetGroupService() override {
    return NewAccessGroupClient(GetCredentials());
  }
  grpc_client::AccessGrpcClientProducerPtr GetGrpcClientProducer() const override {
    return parts_.grpcClientProducer;
  }
  std::unique_ptr<utils::RegistrationService> GetRegistrationServiceBasic() const override {
    return utils::NewAccessRegistrationService(GetCredentials());
  }
  permissions_cache::AclPtr GetOrCreateAcl() override;
  std::shared_ptr<AccessPermissionsService> GetPermissionService() override;
  std::shared_ptr<AccessUserService> GetUserService() override {
    return NewAccessUserService(GetCredentials());
  }
  std::shared_ptr<SlimTokenService> GetPermissionLessTokenService() override;
  utils::RouterServicePtr GetRouterService() const override { return parts_.routerService; }
  std::shared_ptr<AccessSystemService> GetSystemService() override;
  std::shared_ptr<AccessTokenService> GetTokenService() override;
  void SetProxy(bool enabled, utils::ProxyConfigFunc proxyConfig) override;
  void SetUrl(std::string binMgrUrl, std::string accessUrl) override;
  PlatformConfigServicePtr NewPlatformConfigService() override;
  void ResetCertificate() override;
  std::shared_ptr<AccessAuthService> GetAuthService() const override {
    return NewAccessAuthService(GetCredentials());
  }
  std::shared_ptr<AccessSsoService> GetSsoService() const override {
    return NewAccessSsoService(GetCredentials());
  }
  std::shared_ptr<ImportService> GetImportServiceBasic() const override {
    return NewAccessImportService(GetCredentials());
  }
  std::shared_ptr<TopologyService> GetTopologyService() const override {
    return NewTopologyService(GetCredentials(), parts_.traceIdSupplier.get());
  }
  ProjectServicePtr NewProjectService() override;

  const commons::Context& GetLifecycleContext() const override { return parts_.lifecycleContext; }
  commons::Duration GetResubscribeCycle() const override { return parts_.resubscribeCycle; }
  const traceid_appender::TraceIdSupplier* GetTraceIdSupplier() const override {
    return parts_.traceIdSupplier.get();
  }
  utils::JoinExecutorPtr GetJoinExecutor() const override { return parts_.joinExecutor; }
  TokenVerificationMetadataPtr GetTokenVerificationMetadata() const override {
    return parts_.tokenVerificationMetadata;
  }

 private:
  permissions_cache::AclPtr initAcl();
  // The process's connection through this client's producer, for the token services.
  GrpcChannelSource Channels() const;

  const Parts parts_;
  permissions_cache::AclSlot acl_;
};

// newAccessClientRouterImplWithConfig that also keeps `joinAccessClient` alive.
AccessClientPtr newAccessClientRouterImpl(const commons::Context& ctx,
                                          utils::AuthProviderCredentialsPtr credentials,
                                          utils::RouterServicePtr routerService,
                                          const traceid_appender::TraceIdSupplier* traceIdSupplier,
                                          utils::HTTPClientPtr httpClient,
                                          utils::JoinExecutorPtr executor,
                                          AccessClientPtr joinAccessClient);

}  // namespace access_client::service
