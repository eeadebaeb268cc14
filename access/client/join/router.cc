#include "access/client/join/router.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "access/client/rpc/grpc_call.h"
#include "access/client/rpc/grpc_status.h"
#include "access/contracts/registry/registry.grpc.pb.h"
#include "commons/base/format.h"

namespace access_client::join {
namespace {

using commons::Errorf;
using commons::Unexpected;
using Stub = registry::ServiceResource::Stub;

// How often a dial looks whether the caller's context ended.
constexpr auto kDialPoll = std::chrono::milliseconds(100);

// Dials until the connection is ready, for at most the dial deadline and never past the caller's
// context: a rejoin holds its guard while it waits here. gRPC C++ reports a failed attempt only as
// the channel's TRANSIENT_FAILURE state, so the first one counts as the dial's failure: a refused
// connection fails at once rather than after the deadline.
commons::Result<std::shared_ptr<grpc::Channel>> grpcConnection(const std::string& address,
                                                               const commons::Context& ctx) {
  grpc::ChannelArguments args;
  // A connection of this call's own, closed with the channel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  const auto deadline = commons::Clock::now() + kRpcConnectionTimeout;
  for (auto state = channel->GetState(true); state != GRPC_CHANNEL_READY;
       state = channel->GetState(true)) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return Unexpected(commons::Error(commons::kinds::kUnavailable,
                                       "connection error: the connection could not be made"));
    }
    if (auto ended = ctx.Err()) return Unexpected(*ended);
    const auto now = commons::Clock::now();
    if (now >= deadline) return Unexpected(commons::DeadlineExceededError());
    const auto wait = std::min<commons::Clock::duration>(deadline - now, kDialPoll);
    (void)channel->WaitForStateChange(
        state, std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(wait));
  }
  return channel;
}

class RouterServiceImpl final : public RouterService {
 public:
  RouterServiceImpl(std::string address, const traceid_appender::TraceIdSupplier* supplier)
      : routerGrpcAddress_(std::move(address)) {
    if (supplier != nullptr) {
      traceIdSupplier_ = std::make_shared<const traceid_appender::TraceIdSupplier>(*supplier);
    }
  }

  const std::string& GrpcAddress() const override { return routerGrpcAddress_; }

  commons::Status RegisterService(const commons::Context& ctx,
                                  const registry::RegisterServiceRequest& request) override {
    return execUnaryRpc(ctx, [&](grpc::ClientContext* call, Stub& stub) {
      registry::RegisterServiceResponse reply;
      return stub.RegisterService(call, request, &reply);
    });
  }

  commons::Status UnregisterService(const commons::Context& ctx,
                                    const registry::UnregisterServiceRequest& request) override {
    return execUnaryRpc(ctx, [&](grpc::ClientContext* call, Stub& stub) {
      registry::UnregisterServiceResponse reply;
      return stub.UnregisterService(call, request, &reply);
    });
  }

 private:
  using routerUnaryRpcExec = std::function<grpc::Status(grpc::ClientContext*, Stub&)>;

  commons::Status execUnaryRpc(const commons::Context& ctx, const routerUnaryRpcExec& exec) {
    auto connection = grpcConnection(routerGrpcAddress_, ctx);
    if (!connection) {
      return Unexpected(Errorf("failed dialing to Router grpc on %s: %+v", routerGrpcAddress_,
                               connection.error()));
    }
    auto stub = registry::ServiceResource::NewStub(*connection);
    const commons::Context traced =
        traceid_appender::AppendTraceIdToOutgoingRequest(ctx, traceIdSupplier_.get());
    grpc::ClientContext call;
    grpc::Status status;
    {
      auto registration = rpc::PrepareClientContext(traced, call);
      status = exec(&call, *stub);
    }
    return rpc::FromGrpcStatus(status, ctx);
  }

  std::string routerGrpcAddress_;
  std::shared_ptr<const traceid_appender::TraceIdSupplier> traceIdSupplier_;
};

}  // namespace

RouterServicePtr NewRouterService(std::string routerGrpcAddress,
                                  const traceid_appender::TraceIdSupplier* traceIdSupplier) {
  return std::make_shared<RouterServiceImpl>(std::move(routerGrpcAddress), traceIdSupplier);
}

}  // namespace access_client::join
