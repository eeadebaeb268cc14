// The access service's answers over gRPC: AuthenticationResource.VerifyToken and
// TokenResource.Exists.
#include <grpcpp/grpcpp.h>

#include <utility>

#include "access/client/rpc/grpc_call.h"
#include "access/client/rpc/grpc_status.h"
#include "access/client/tokens/token_verification.h"
#include "access/contracts/authentication/authentication.grpc.pb.h"
#include "access/contracts/token/token.grpc.pb.h"
#include "commons/base/format.h"

namespace access_client::tokens {

namespace {

namespace auth = com::tarvos::access::v1::authentication;
namespace tokenpb = com::tarvos::access::v1::token;

class GrpcTokenServerChecks final : public TokenServerChecks {
 public:
  explicit GrpcTokenServerChecks(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)) {}

  commons::Status VerifyTokenWithServer(const commons::Context& ctx, const std::string& token,
                                        const models::ServiceId& serviceId) override {
    auth::TokenVerifyRequest request;
    request.set_token(token);
    request.set_verify_audience(serviceId.GetFormatName());
    auth::TokenVerifyResponse reply;
    const grpc::Status status = rpc::CallWithContext(ctx, [&](grpc::ClientContext& call) {
      return auth::AuthenticationResource::NewStub(channel_)->VerifyToken(&call, request, &reply);
    });
    if (!status.ok()) {
      // %w prints as %v does and keeps the status reachable.
      return commons::Unexpected(commons::Errorf(
          "token verification with the server failed (failed to execute gRPC call), err [%w]",
          rpc::FromGrpcStatus(status, ctx).error()));
    }
    if (reply.successful()) return {};
    return commons::Unexpected(commons::Errorf(
        commons::kinds::kUnauthenticated,
        "token verification with the server failed (failed to execute gRPC call), reason [%s]",
        reply.reason()));
  }

  commons::Result<bool> TokenExists(const commons::Context& ctx,
                                    const std::string& tokenId) override {
    tokenpb::TokenExistsRequest request;
    request.set_token_id(tokenId);
    tokenpb::TokenExistsResponse reply;
    const grpc::Status status = rpc::CallWithContext(ctx, [&](grpc::ClientContext& call) {
      return tokenpb::TokenResource::NewStub(channel_)->Exists(&call, request, &reply);
    });
    if (!status.ok()) {
      return commons::Unexpected(
          commons::Errorf("failed to execute gRPC call Exists. tokenId=%s. The error is: %w",
                          tokenId, rpc::FromGrpcStatus(status, ctx).error()));
    }
    return reply.exists();
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace

std::unique_ptr<TokenServerChecks> NewGrpcTokenServerChecks(
    std::shared_ptr<grpc::Channel> channel) {
  return std::make_unique<GrpcTokenServerChecks>(std::move(channel));
}

}  // namespace access_client::tokens
