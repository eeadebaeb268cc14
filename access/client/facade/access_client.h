// The access client: the one object through which a program uses the access service and the
// router. It owns a lifecycle, the gRPC connection producer, the router service (router mode) and
// hands out the access client's services; it reads the current credentials from the join executor
// at every call, so services made after a rejoin use the new admin token.
//
//   auto client = NewAccessClientImplWithJoin(credentials, &DefaultTraceIdSupplier(), executor);
//   auto system = client->GetSystemService();
//
// Modes:
// - direct (NewAccessClientImplWithJoin): the gRPC address comes from the access service's
//   connection information, and the dial refuses one that is not of this machine (the plaintext
//   connection carries the admin token); no router service; resubscribe cycle 0;
// - router (NewAccessClientRouterImplWithConfig, built by the bootstrap): the gRPC address is the
//   router's; resubscribe cycle 300 s; the lifecycle derives from the caller's context;
// - offline (NewOfflineAccessClient, for the peer): the caller's verification metadata (key,
//   threshold, bypass flag), empty credentials and an executor that never joins; its connection
//   producer never dials, so nothing ever reaches the access service.
// Each constructor installs the credentials in the executor and the process-wide REST layer
// (without trace ids in direct mode, with them in router mode) and builds the HTTP client once.
//
// Several services exist once per process (the system service, the shared-settings service, the
// full and the permission-less token service, the certificate service, the permissions service
// and the gRPC connection): the first call creates them, and every later call from any client
// returns the same instance until Close. The certificate, permissions and token services read the
// executor's credentials at each call and rejoin once on a 401 to their admin token; the others
// keep the credentials current when they were made.
//
// Thread safety: getters may be called from any task. Close is for the end of a client's use: a
// getter running at the same time returns the instance made before the reset or a new one.
#pragma once

#include <memory>
#include <string>

#include "access/client/accounts/account_services.h"
#include "access/client/accounts/auth_services.h"
#include "access/client/connection/grpc_client.h"
#include "access/client/join/credentials.h"
#include "access/client/join/join.h"
#include "access/client/join/router.h"
#include "access/client/permissions/acl.h"
#include "access/client/permissions/cache_loaders.h"
#include "access/client/permissions/permissions_service.h"
#include "access/client/platform_config/platform_config_service.h"
#include "access/client/projects/project_service.h"
#include "access/client/rest/http_client.h"
#include "access/client/system/config_service.h"
#include "access/client/system/system_service.h"
#include "access/client/tokens/certificate_service.h"
#include "access/client/tokens/token_service.h"
#include "access/client/tokens/token_verification.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"

namespace access_client::facade {

// kDefaultResubscribeCycle (platform_config_service.h) is router mode's resubscribe cycle: the
// longest life of a change-stream subscription, and the shared-settings cache time.

class AccessClient : public permissions::AclHolder, public permissions::AccountServiceSource {
 public:
  ~AccessClient() override = default;

  // Ends the lifecycle, closes the process's gRPC connection and forgets the process-wide
  // instances, so that the next getter of any client creates them anew. The connection's close
  // error, none without one.
  virtual commons::Status Close() = 0;
  virtual std::string GetBinMgrUrl() const = 0;
  // The process's certificate service, over the credentials current at its creation.
  virtual std::shared_ptr<tokens::CertificateService> GetCertificateService() = 0;
  // The process's shared-settings service, with this client's supplier and resubscribe cycle as
  // cache time.
  virtual std::shared_ptr<system::ConfigService> GetConfigService() = 0;
  virtual join::AuthProviderCredentialsPtr GetCredentials() const = 0;
  virtual std::string GetDirectAccessUrl() const = 0;
  // A new group service over the current credentials.
  std::shared_ptr<accounts::AccessGroupService> GetGroupService() override = 0;
  virtual connection::AccessGrpcClientProducerPtr GetGrpcClientProducer() const = 0;
  // This client's ACL, created on first use (one for concurrent first callers, under a
  // process-wide lock) with its invalidation stream on the process's connection, for as long as
  // the lifecycle runs.
  permissions::AclPtr GetOrCreateAcl() override = 0;
  // The process's permissions service, made on first use over the current credentials and this
  // client's ACL.
  std::shared_ptr<permissions::AccessPermissionsService> GetPermissionService() override = 0;
  // The process's permission-less token service, over the current credentials, this client's
  // verification metadata (never missing: an empty one outside offline mode), its producer and
  // the shared-settings service.
  virtual std::shared_ptr<tokens::SlimTokenService> GetPermissionLessTokenService() = 0;
  // A new registration service over the current credentials.
  virtual std::unique_ptr<join::RegistrationService> GetRegistrationServiceBasic() const = 0;
  // Null in direct mode.
  virtual join::RouterServicePtr GetRouterService() const = 0;
  // The process's system service.
  virtual std::shared_ptr<system::AccessSystemService> GetSystemService() = 0;
  // A new user service over the current credentials.
  std::shared_ptr<accounts::AccessUserService> GetUserService() override = 0;
  // The process's full token service, over the current credentials, this client's producer and
  // the shared-settings service and the permissions service with the ACL (created first, in this
  // order), whose administrator check IsAdminToken asks.
  virtual std::shared_ptr<tokens::AccessTokenService> GetTokenService() = 0;
  // Installs new credentials with the proxy setting (the running record is never changed in place).
  virtual void SetProxy(bool enabled, rest::ProxyConfigFunc proxyConfig) = 0;
  // Installs new credentials with these URLs.
  virtual void SetUrl(std::string binMgrUrl, std::string accessUrl) = 0;
  // A new platform configuration service with its own cache and change stream on each call, over
  // the lifecycle, the current credentials, the producer, the supplier and the resubscribe cycle,
  // with the default poll interval and deadline.
  virtual platform_config::PlatformConfigServicePtr NewPlatformConfigService() = 0;
  // Forgets the token-signing key the process's full token service holds, so the next
  // verification loads it again (the join executor's callback after a rejoin). Without a service
  // there is no key to forget, and none is created.
  virtual void ResetCertificate() = 0;

  // New services over the current credentials, on every call.
  virtual std::shared_ptr<accounts::AccessAuthService> GetAuthService() const = 0;
  virtual std::shared_ptr<accounts::AccessSsoService> GetSsoService() const = 0;
  virtual std::shared_ptr<accounts::ImportService> GetImportServiceBasic() const = 0;
  // With this client's trace-id supplier.
  virtual std::shared_ptr<accounts::TopologyService> GetTopologyService() const = 0;
  // A new project service on every call, with a change stream of its own on the process's
  // connection for as long as the lifecycle runs, an event queue of
  // kDefaultSubscribeProjectChannelBuffer and this client's ACL.
  virtual projects::ProjectServicePtr NewProjectService() = 0;

  // What the services of the client are built over.
  virtual const commons::Context& GetLifecycleContext() const = 0;
  virtual commons::Duration GetResubscribeCycle() const = 0;
  // Null: no trace ids.
  virtual const traceid_appender::TraceIdSupplier* GetTraceIdSupplier() const = 0;
  virtual join::JoinExecutorPtr GetJoinExecutor() const = 0;
  // Never null.
  virtual tokens::TokenVerificationMetadataPtr GetTokenVerificationMetadata() const = 0;
};

using AccessClientPtr = std::shared_ptr<AccessClient>;

// Direct mode over the default HTTP client (dial time-out 60 s, certificates verified).
AccessClientPtr NewAccessClientImplWithJoin(
    join::AuthProviderCredentialsPtr credentials,
    const traceid_appender::TraceIdSupplier* traceIdSupplier, join::JoinExecutorPtr executor);
// Direct mode, with a fresh empty verification metadata.
AccessClientPtr NewAccessClientImplWithConfig(
    join::AuthProviderCredentialsPtr credentials,
    const traceid_appender::TraceIdSupplier* traceIdSupplier, rest::HTTPClientPtr httpClient,
    join::JoinExecutorPtr executor);
// Direct mode over the caller's verification metadata (null: a fresh one). With the bypass flag
// set the producer's address source fails at once ("offline access client: no connection to the
// access service"), so the client never dials.
AccessClientPtr NewAccessClientImplWithMetadata(
    tokens::TokenVerificationMetadataPtr metadata, join::AuthProviderCredentialsPtr credentials,
    const traceid_appender::TraceIdSupplier* traceIdSupplier, rest::HTTPClientPtr httpClient,
    join::JoinExecutorPtr executor);
// Offline mode: the metadata (key, threshold, bypass flag), empty credentials and an executor
// that never joins (its joins and rejoins fail, it calls no reset).
AccessClientPtr NewOfflineAccessClient(
    tokens::TokenVerificationMetadataPtr metadata,
    const traceid_appender::TraceIdSupplier* traceIdSupplier = nullptr);
// Router mode; the lifecycle derives from `ctx`.
AccessClientPtr NewAccessClientRouterImplWithConfig(
    const commons::Context& ctx, join::AuthProviderCredentialsPtr credentials,
    join::RouterServicePtr routerService, const traceid_appender::TraceIdSupplier* traceIdSupplier,
    rest::HTTPClientPtr httpClient, join::JoinExecutorPtr executor);

// Forgets the process-wide instances and closes the connection, as Close does. Tests only.
void ResetAccessClientInstancesForTest();

}  // namespace access_client::facade
