#include <optional>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>

#include "access/client/rpc/grpc_call.h"
#include "commons/base/format.h"
#include "commons/utils/jobutil/retry.h"
#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/rpc/status.h"
#include "p2p/tracker/proxy/grpc_proxy.h"

namespace p2p::tracker::proxy {
namespace {

constexpr int kProxyAttempts = 2;

// The names gRPC gives its codes, for the error line.
std::string_view grpcCodeName(commons::Code code) {
  static constexpr std::string_view kNames[] = {"OK",
                                                "CANCELLED",
                                                "UNKNOWN",
                                                "INVALID_ARGUMENT",
                                                "DEADLINE_EXCEEDED",
                                                "NOT_FOUND",
                                                "ALREADY_EXISTS",
                                                "PERMISSION_DENIED",
                                                "RESOURCE_EXHAUSTED",
                                                "FAILED_PRECONDITION",
                                                "ABORTED",
                                                "OUT_OF_RANGE",
                                                "UNIMPLEMENTED",
                                                "INTERNAL",
                                                "UNAVAILABLE",
                                                "DATA_LOSS",
                                                "UNAUTHENTICATED"};
  const auto i = static_cast<size_t>(code);
  return i < std::size(kNames) ? kNames[i] : "UNKNOWN";
}

class GrpcProxyImpl final : public GrpcProxy {
 public:
  GrpcProxyImpl(const commons::Context& ctx, commons::log::LoggerPtr logger,
                p2p::tracker::service::ha::HaServicePtr haService,
                std::shared_ptr<grpc::Channel> connection, std::string serviceName,
                GrpcProxyOptions options)
      : ctx_(ctx),
        logger_(std::move(logger)),
        connection_(std::move(connection)),
        haService_(std::move(haService)),
        resourcePath_(std::move(serviceName)),
        options_(std::move(options)) {}

  commons::Status ProxyRequest(const commons::Context& ctx, std::string_view method,
                               const google::protobuf::MessageLite& request,
                               google::protobuf::MessageLite& reply) override {
    const std::string path = commons::Sprintf("/%s/%s", resourcePath_, method);
    logger_->Infofc(ctx, "Proxying method %s request to host %s", method, options_.target);
    if (auto s = haService_->HandleStaleLeader(ctx); !s) {
      logger_->Errorfc(ctx, "Couldn't verify leader %+v", s.error());
    }
    const int64_t revision = haService_->GetRevision(ctx);

    std::optional<commons::Error> lastError;
    commons::Status result = commons::jobutil::Retry(
        ctx, kProxyAttempts, options_.retryPause, options_.retryPause, [&]() -> commons::Status {
          commons::Status s = attempt(ctx, path, request, reply);
          if (!s) {
            logger_->Debugfc(ctx, "Grpc error when proxying request, retry in action. error %v",
                             s.error());
            lastError = s.error();
          }
          return s;
        });
    if (result) return {};
    // The caller's context may end during the pause: its error is then the answer.
    commons::Error err = lastError && !ctx.Done() ? *lastError : result.error();
    logger_->Errorfc(ctx, "Grpc error when proxying request with status %v, error %+v",
                     grpcCodeName(err.code()), err);
    if (&err.kind() == &commons::kinds::kUnavailable) {
      logger_->Debugfc(ctx, "Reporting error to ha daemon");
      haService_->ReportErrorToDaemon(ctx, revision);
    }
    return commons::Unexpected(std::move(err));
  }

 private:
  commons::Status attempt(const commons::Context& ctx, const std::string& path,
                          const google::protobuf::MessageLite& request,
                          google::protobuf::MessageLite& reply) {
    auto routed =
        haService_->AppendRouteToLeader(p2p::common::authentication::RefreshOutgoingMetadata(ctx));
    if (!routed) return commons::Unexpected(std::move(routed).error());
    if (auto s = ctx.Check(); !s) return s;
    commons::Context callCtx = *routed;
    commons::CancelFunc cancel;
    // A hung leader must not hold a caller that set no deadline for ever.
    if (!ctx.Deadline())
      std::tie(callCtx, cancel) = commons::WithTimeout(callCtx, options_.attemptTimeout);
    const grpc::internal::RpcMethod rpc(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    grpc::Status status =
        access_client::rpc::CallWithContext(callCtx, [&](grpc::ClientContext& call) {
          return grpc::internal::BlockingUnaryCall<google::protobuf::MessageLite,
                                                   google::protobuf::MessageLite>(
              connection_.get(), rpc, &call, request, &reply);
        });
    if (cancel) cancel();
    return p2p::common::rpc::FromGrpcStatus(status);
  }

  const commons::Context ctx_;
  const commons::log::LoggerPtr logger_;
  const std::shared_ptr<grpc::Channel> connection_;
  const p2p::tracker::service::ha::HaServicePtr haService_;
  const std::string resourcePath_;
  const GrpcProxyOptions options_;
};

}  // namespace

GrpcProxyPtr NewGrpcProxy(const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
                          p2p::tracker::service::ha::HaServicePtr haService,
                          std::shared_ptr<grpc::Channel> connection, std::string serviceName,
                          GrpcProxyOptions options) {
  auto logger = bearer.GetLogger("grpc-proxy-" + serviceName);
  return std::make_shared<GrpcProxyImpl>(ctx, std::move(logger), std::move(haService),
                                         std::move(connection), std::move(serviceName),
                                         std::move(options));
}

}  // namespace p2p::tracker::proxy
