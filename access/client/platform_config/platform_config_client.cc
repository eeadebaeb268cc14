#include "access/client/platform_config/platform_config_client.h"

#include <grpcpp/grpcpp.h>

#include "access/client/rpc/grpc_status.h"
#include "access/client/platform_config/platform_config_service.h"
#include "access/client/rpc/grpc_call.h"
#include "access/client/rpc/bound_stream.h"
#include "access/contracts/config/platform_config.grpc.pb.h"

namespace access_client::service {
namespace {

namespace config = com::tarvos::access::v1::config;

// A call's context: the caller's, with its trace id in the outgoing metadata.
class Call {
 public:
  Call(const commons::Context& ctx, const traceid_appender::TraceIdSupplier* supplier)
      : ctx_(traceid_appender::AppendTraceIdToOutgoingRequest(ctx, supplier)) {
    call_.set_wait_for_ready(true);
    done_ = traceid_appender::PrepareClientContext(ctx_, call_);
  }
  grpc::ClientContext* get() { return &call_; }
  const commons::Context& ctx() const { return ctx_; }

 private:
  commons::Context ctx_;
  // Destroyed before the call it cancels.
  grpc::ClientContext call_;
  commons::DoneRegistration done_;
};

using WireStream = utils::BoundStream<config::AffectedConfigsResponse>;

class GrpcConfigChangeStream final : public ConfigChangeStream {
 public:
  explicit GrpcConfigChangeStream(std::unique_ptr<WireStream> wire) : stream_(std::move(wire)) {}

  commons::Result<AffectedConfigsResponse> Recv() override {
    auto message = stream_->Recv();
    if (!message) return commons::Unexpected(message.error());
    AffectedConfigsResponse event;
    event.type = message->type();
    const auto& model = message->configuration();
    event.configuration = {model.configkey(), model.config(), model.revision(), model.issecret()};
    return event;
  }

 private:
  std::unique_ptr<WireStream> stream_;
};

class GrpcPlatformConfigClient final : public PlatformConfigResourceClient {
 public:
  GrpcPlatformConfigClient(std::shared_ptr<grpc::Channel> channel,
                           std::shared_ptr<const traceid_appender::TraceIdSupplier> supplier)
      : stub_(config::PlatformConfigResource::NewStub(std::move(channel))),
        supplier_(std::move(supplier)) {}

  commons::Result<ConfigModel> GetConfig(const commons::Context& ctx,
                                         const std::string& key) override {
    Call call(ctx, supplier_.get());
    config::GetConfigRequest request;
    request.set_configkey(key);
    config::ConfigModel reply;
    auto status = grpc_client::FromGrpcStatus(stub_->GetConfig(call.get(), request, &reply), ctx);
    if (!status) return commons::Unexpected(status.error());
    return ConfigModel{reply.configkey(), reply.config(), reply.revision(), reply.issecret()};
  }

  commons::Status SetConfig(const commons::Context& ctx, const ConfigModel& model) override {
    Call call(ctx, supplier_.get());
    config::ConfigModel request;
    request.set_configkey(model.configKey);
    request.set_config(model.config);
    request.set_revision(model.revision);
    request.set_issecret(model.isSecret);
    config::SetConfigResponse reply;
    return grpc_client::FromGrpcStatus(stub_->SetConfig(call.get(), request, &reply), ctx);
  }

  commons::Result<std::unique_ptr<ConfigChangeStream>> OnConfigAffected(
      const commons::Context& ctx) override {
    config::OnConfigAffectedRequest request;
    auto stream = utils::OpenBoundStream<config::AffectedConfigsResponse>(
        traceid_appender::AppendTraceIdToOutgoingRequest(ctx, supplier_.get()), stub_,
        [&](grpc::ClientContext* call) { return stub_->OnConfigAffected(call, request); },
        "failed to open the config update stream");
    if (!stream) return commons::Unexpected(stream.error());
    return std::unique_ptr<ConfigChangeStream>(
        std::make_unique<GrpcConfigChangeStream>(std::move(*stream)));
  }

 private:
  std::shared_ptr<config::PlatformConfigResource::Stub> stub_;
  std::shared_ptr<const traceid_appender::TraceIdSupplier> supplier_;
};

}  // namespace

PlatformConfigClientProducer NewGrpcPlatformConfigClientProducer(
    grpc_client::AccessGrpcClientProducerPtr producer,
    const traceid_appender::TraceIdSupplier* traceIdSupplier) {
  std::shared_ptr<const traceid_appender::TraceIdSupplier> supplier;
  if (traceIdSupplier != nullptr) {
    supplier = std::make_shared<const traceid_appender::TraceIdSupplier>(*traceIdSupplier);
  }
  return
      [producer = std::move(producer), supplier = std::move(supplier)](const commons::Context& ctx)
          -> commons::Result<std::unique_ptr<PlatformConfigResourceClient>> {
        auto channel = grpc_client::GetConnection(*producer, ctx);
        if (!channel) return commons::Unexpected(channel.error());
        return std::unique_ptr<PlatformConfigResourceClient>(
            std::make_unique<GrpcPlatformConfigClient>(std::move(*channel), supplier));
      };
}

PlatformConfigServicePtr NewAccessPlatformConfigService(
    const commons::Context& ctx, utils::AuthProviderCredentialsPtr credentials,
    grpc_client::AccessGrpcClientProducerPtr producer,
    const traceid_appender::TraceIdSupplier* traceIdSupplier, commons::Duration resubscribeCycle,
    commons::Duration retryPollInterval, commons::Duration retryDeadline) {
  return NewPlatformConfigServiceWithClient(
      ctx, std::move(credentials),
      NewGrpcPlatformConfigClientProducer(std::move(producer), traceIdSupplier),
      {.resubscribeCycle = resubscribeCycle,
       .retryPollInterval = retryPollInterval,
       .retryDeadline = retryDeadline});
}

}  // namespace access_client::service
