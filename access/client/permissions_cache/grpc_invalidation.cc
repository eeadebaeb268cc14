#include "access/client/permissions_cache/grpc_invalidation.h"

#include <grpcpp/grpcpp.h>

#include "access/client/traceid_appender/grpc_call.h"
#include "access/client/utils/grpc_stream_error.h"
#include "access/contracts/permission/permission.grpc.pb.h"

namespace access_client::permissions_cache {
namespace {

namespace perm = com::tarvos::access::v1::permission;

class GrpcAffectedStream final : public AffectedStream {
 public:
  ~GrpcAffectedStream() override {
    if (!reader || finished) return;
    call.TryCancel();
    perm::AffectedEntitiesResponse drained;
    while (reader->Read(&drained)) {
    }
    (void)reader->Finish();
  }

  commons::Result<AffectedEntities> Recv() override {
    perm::AffectedEntitiesResponse message;
    if (!reader->Read(&message)) {
      // The stream has ended: its status is the receive error.
      finished = true;
      return commons::Unexpected(utils::StreamRecvError(reader->Finish(), ctx));
    }
    AffectedEntities event;
    event.type = message.type();
    event.user_names.assign(message.user_names().begin(), message.user_names().end());
    event.group_names.assign(message.group_names().begin(), message.group_names().end());
    return event;
  }

  explicit GrpcAffectedStream(commons::Context streamCtx) : ctx(std::move(streamCtx)) {}

  // Declared in destruction order: the reader before the registration, the registration before
  // the call it cancels.
  commons::Context ctx;
  grpc::ClientContext call;
  commons::DoneRegistration cancelOnDone;
  perm::OnPermissionsAffectedRequest request;
  std::unique_ptr<grpc::ClientReader<perm::AffectedEntitiesResponse>> reader;
  bool finished = false;
};

class GrpcPermissionClient final : public PermissionClient {
 public:
  explicit GrpcPermissionClient(std::shared_ptr<grpc::Channel> channel)
      : stub(perm::PermissionResource::NewStub(std::move(channel))) {}

  commons::Result<std::unique_ptr<AffectedStream>> OnPermissionsAffected(
      const commons::Context& ctx) override {
    auto stream = std::make_unique<GrpcAffectedStream>(ctx);
    stream->call.set_wait_for_ready(true);
    stream->cancelOnDone = traceid_appender::PrepareClientContext(ctx, stream->call);
    stream->reader = stub->OnPermissionsAffected(&stream->call, stream->request);
    if (!stream->reader) {
      return commons::Unexpected(
          commons::Error(commons::kinds::kInternal, "failed to open the invalidation stream"));
    }
    return std::unique_ptr<AffectedStream>(std::move(stream));
  }

 private:
  std::unique_ptr<perm::PermissionResource::Stub> stub;
};

}  // namespace

PermissionClientProducer NewGrpcPermissionClientProducer(ChannelSource channels) {
  return [channels = std::move(channels)](const commons::Context& ctx)
             -> commons::Result<std::unique_ptr<PermissionClient>> {
    auto channel = channels(ctx);
    if (!channel) return commons::Unexpected(channel.error());
    return std::unique_ptr<PermissionClient>(
        std::make_unique<GrpcPermissionClient>(std::move(*channel)));
  };
}

}  // namespace access_client::permissions_cache
