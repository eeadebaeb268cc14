#include "access/client/service/access_client.h"

#include <utility>

#include "access/client/client/client_base.h"
#include "access/client/service/access_client_impl.h"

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

}  // namespace

commons::Status accessClient::Close() {
  if (parts_.onClose) parts_.onClose();
  auto closed = parts_.grpcClientProducer->Close();
  ResetAccessSystemServiceForTest();
  ResetConfigService();
  return closed;
}

std::shared_ptr<ConfigService> accessClient::GetConfigService() {
  return NewConfigService(GetCredentials(), parts_.traceIdSupplier.get(), parts_.resubscribeCycle);
}

std::shared_ptr<AccessSystemService> accessClient::GetSystemService() {
  return NewAccessSystemService(GetCredentials(), parts_.traceIdSupplier.get());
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
  // The token service, which holds the key, does not exist in this build of the client yet.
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
  executor->UpdateCredentials(credentials);
  client::SetBaseClient(client::NewAccessClientBase());
  if (httpClient) (void)httpClient->Build();
  auto [lifecycle, cancel] = commons::WithCancel(commons::Context::Background());
  std::shared_ptr<AccessSystemService> system =
      NewAccessSystemService(credentials, traceIdSupplier);
  auto producer = grpc_client::NewGrpcClientProducer(
      lifecycle, AdminTokenOf(executor),
      [system](const commons::Context& ctx) { return system->ConnectionInfo(ctx); },
      traceIdSupplier, executor);
  return std::make_shared<accessClient>(accessClient::Parts{
      .lifecycleContext = lifecycle,
      .onClose = std::move(cancel),
      .grpcClientProducer = std::move(producer),
      .routerService = nullptr,
      .traceIdSupplier = Copy(traceIdSupplier),
      .resubscribeCycle = commons::Duration(0),
      .joinExecutor = std::move(executor),
      .joinAccessClient = nullptr,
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
  });
}

void ResetAccessClientInstancesForTest() {
  (void)grpc_client::CloseGrpcConnection();
  ResetAccessSystemServiceForTest();
  ResetConfigService();
}

}  // namespace access_client::service
