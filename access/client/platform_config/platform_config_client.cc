#include "access/client/platform_config/platform_config_client.h"

#include <grpcpp/grpcpp.h>

#include "access/client/platform_config/platform_config_service.h"
#include "access/client/rpc/bound_stream.h"
#include "access/client/rpc/grpc_call.h"
#include "access/client/rpc/grpc_status.h"
#include "access/contracts/config/platform_config.grpc.pb.h"

namespace access_client::platform_config {
namespace {

namespace config = com::tarvos::access::v1::config;

// A unary call bound to the caller's context with its trace id, waiting for the connection.
template <class Invoke>
grpc::Status Call(const commons::Context& ctx, const traceid_appender::TraceIdSupplier* supplier,
                  Invoke&& invoke) {
  return rpc::CallWithContext(traceid_appender::AppendTraceIdToOutgoingRequest(ctx, supplier),
                              [&](grpc::ClientContext& call) {
                                call.set_wait_for_ready(true);
                                return invoke(&call);
                              });
}

class GrpcPlatformConfigClient final : public PlatformConfigResourceClient {
 public:
  GrpcPlatformConfigClient(std::shared_ptr<grpc::Channel> channel,
                           std::shared_ptr<const traceid_appender::TraceIdSupplier> supplier)
      : stub_(config::PlatformConfigResource::NewStub(std::move(channel))),
        supplier_(std::move(supplier)) {}

  commons::Result<ConfigModel> GetConfig(const commons::Context& ctx,
                                         const std::string& key) override {
    config::GetConfigRequest request;
    request.set_configkey(key);
    config::ConfigModel reply;
    auto status = rpc::FromGrpcStatus(
        Call(ctx, supplier_.get(),
             [&](grpc::ClientContext* call) { return stub_->GetConfig(call, request, &reply); }),
        ctx);
    if (!status) return commons::Unexpected(status.error());
    return ConfigModel{reply.configkey(), reply.config(), reply.revision(), reply.issecret()};
  }

  commons::Status SetConfig(const commons::Context& ctx, const ConfigModel& model) override {
    config::ConfigModel request;
    request.set_configkey(model.configKey);
    request.set_config(model.config);
    request.set_revision(model.revision);
    request.set_issecret(model.isSecret);
    config::SetConfigResponse reply;
    return rpc::FromGrpcStatus(
        Call(ctx, supplier_.get(),
             [&](grpc::ClientContext* call) { return stub_->SetConfig(call, request, &reply); }),
        ctx);
  }

  commons::Result<std::unique_ptr<ConfigChangeStream>> OnConfigAffected(
      const commons::Context& ctx) override {
    config::OnConfigAffectedRequest request;
    return rpc::OpenConvertedStream<ConfigChangeStream, config::AffectedConfigsResponse>(
        traceid_appender::AppendTraceIdToOutgoingRequest(ctx, supplier_.get()), stub_,
        [&](grpc::ClientContext* call) { return stub_->OnConfigAffected(call, request); },
        "failed to open the config update stream",
        [](const config::AffectedConfigsResponse& message) {
          AffectedConfigsResponse event;
          event.type = message.type();
          const auto& model = message.configuration();
          event.configuration = {model.configkey(), model.config(), model.revision(),
                                 model.issecret()};
          return event;
        });
  }

 private:
  std::shared_ptr<config::PlatformConfigResource::Stub> stub_;
  std::shared_ptr<const traceid_appender::TraceIdSupplier> supplier_;
};

}  // namespace

PlatformConfigClientProducer NewGrpcPlatformConfigClientProducer(
    connection::AccessGrpcClientProducerPtr producer,
    const traceid_appender::TraceIdSupplier* traceIdSupplier) {
  std::shared_ptr<const traceid_appender::TraceIdSupplier> supplier;
  if (traceIdSupplier != nullptr) {
    supplier = std::make_shared<const traceid_appender::TraceIdSupplier>(*traceIdSupplier);
  }
  return
      [producer = std::move(producer), supplier = std::move(supplier)](const commons::Context& ctx)
          -> commons::Result<std::unique_ptr<PlatformConfigResourceClient>> {
        auto channel = connection::GetConnection(*producer, ctx);
        if (!channel) return commons::Unexpected(channel.error());
        return std::unique_ptr<PlatformConfigResourceClient>(
            std::make_unique<GrpcPlatformConfigClient>(std::move(*channel), supplier));
      };
}

PlatformConfigServicePtr NewAccessPlatformConfigService(
    const commons::Context& ctx, join::AuthProviderCredentialsPtr credentials,
    connection::AccessGrpcClientProducerPtr producer,
    const traceid_appender::TraceIdSupplier* traceIdSupplier, commons::Duration resubscribeCycle,
    commons::Duration retryPollInterval, commons::Duration retryDeadline) {
  return NewPlatformConfigServiceWithClient(
      ctx, std::move(credentials),
      NewGrpcPlatformConfigClientProducer(std::move(producer), traceIdSupplier),
      {.resubscribeCycle = resubscribeCycle,
       .retryPollInterval = retryPollInterval,
       .retryDeadline = retryDeadline});
}

}  // namespace access_client::platform_config
