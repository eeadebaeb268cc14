#include "access/client/permissions/grpc_invalidation.h"

#include <grpcpp/grpcpp.h>

#include "access/client/rpc/bound_stream.h"
#include "access/contracts/permission/permission.grpc.pb.h"

namespace access_client::permissions {
namespace {

namespace perm = com::tarvos::access::v1::permission;

class GrpcPermissionClient final : public PermissionClient {
 public:
  explicit GrpcPermissionClient(std::shared_ptr<grpc::Channel> channel)
      : stub(perm::PermissionResource::NewStub(std::move(channel))) {}

  commons::Result<std::unique_ptr<AffectedStream>> OnPermissionsAffected(
      const commons::Context& ctx) override {
    perm::OnPermissionsAffectedRequest request;
    return rpc::OpenConvertedStream<AffectedStream, perm::AffectedEntitiesResponse>(
        ctx, stub,
        [&](grpc::ClientContext* call) { return stub->OnPermissionsAffected(call, request); },
        "failed to open the invalidation stream",
        [](const perm::AffectedEntitiesResponse& message) {
          AffectedEntities event;
          event.type = message.type();
          event.user_names.assign(message.user_names().begin(), message.user_names().end());
          event.group_names.assign(message.group_names().begin(), message.group_names().end());
          return event;
        });
  }

 private:
  std::shared_ptr<perm::PermissionResource::Stub> stub;
};

}  // namespace

PermissionClientProducer NewGrpcPermissionClientProducer(ChannelSource channels) {
  return [channels = std::move(channels)](
             const commons::Context& ctx) -> commons::Result<std::unique_ptr<PermissionClient>> {
    auto channel = channels(ctx);
    if (!channel) return commons::Unexpected(channel.error());
    return std::unique_ptr<PermissionClient>(
        std::make_unique<GrpcPermissionClient>(std::move(*channel)));
  };
}

}  // namespace access_client::permissions
