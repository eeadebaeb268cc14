#include "p2p/common/handler/file_provider_handler.h"

#include <chrono>
#include <utility>

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include "access/client/server_call/grpc_server_call.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "p2p/common/handler/file_provider_handler_impl.h"
#include "p2p/common/pieces/piece_message.h"
#include "p2p/common/rpc/status.h"
#include "p2p/common/sanitize_wrapper/sanitize_wrapper.h"

namespace p2p::common::handler {
namespace {

namespace pb = com::tarvos::p2p::v1::client;
using access_client::server_call::ServerCall;
using SteadyClock = std::chrono::steady_clock;

const char kGetMetaInfoMethod[] = "/com.tarvos.p2p.v1.client.ProviderResource/GetMetaInfo";

commons::Duration Since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<commons::Duration>(SteadyClock::now() - start);
}

std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Cancels the call when one write has not completed within the bound: a caller that stops
// reading must not hold a serving slot (and a thread) for ever.
class WriteStallGuard {
 public:
  WriteStallGuard(grpc::ServerContext& call, commons::Duration bound) {
    auto [timer, cancel] = commons::WithTimeout(commons::Context::Background(), bound);
    timer_ = std::move(timer);
    cancel_ = std::move(cancel);
    stalled_ = timer_.OnDone([&call] { call.TryCancel(); });
  }
  ~WriteStallGuard() {
    stalled_ = {};  // unregistered first, so that ending the timer cannot cancel the call
    cancel_();
  }
  WriteStallGuard(const WriteStallGuard&) = delete;
  WriteStallGuard& operator=(const WriteStallGuard&) = delete;

 private:
  commons::Context timer_ = commons::Context::Background();
  commons::CancelFunc cancel_;
  commons::DoneRegistration stalled_;
};

}  // namespace

// The name served is the name authorised: a name that the sanitiser would change could name
// another file than the one the token was issued for, so it is refused.
commons::Result<std::string> FileProviderHandler::Authorise(const commons::Context& ctx,
                                                            const std::string& name) const {
  if (commons::Status ok = authClient_->AssertDownloadPathMatchToken(ctx, name); !ok) {
    return commons::Unexpected(ok.error());
  }
  std::string sanitised = sanitize_wrapper::Path(name);
  if (sanitised != name) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kUnauthenticated,
                                               "file name %q is not in its sanitised form %q", name,
                                               sanitised));
  }
  return sanitised;
}

grpc::Status FileProviderHandler::GetMetaInfo(grpc::ServerContext* call,
                                              const pb::GetMetaInfoRequest* request,
                                              pb::GetMetaInfoResponse* reply) {
  const auto start = SteadyClock::now();
  ServerCall sc(*call, ServerCall::kWatch);
  const commons::Context& ctx = sc.context();
  const std::string& name = request->filename();
  commons::Result<std::string> authorised = Authorise(ctx, name);
  if (!authorised) {
    logger_->Debugfc(ctx, "Error validating token for filename %s, error %+v", name,
                     authorised.error());
    return rpc::ToGrpcStatus(commons::Errorf(
        "can't calculate metadata for %s, Authentication failed %+v", name, authorised.error()));
  }
  const std::string& sanitised = *authorised;
  logger_->Debugfc(ctx, "Processing GetMetaInfo for %s", sanitised);
  commons::Result<pieces::FileInfoPtr> info = fileService_->CalcPiecesAndFileChecksum(ctx, sanitised);
  if (!info) return rpc::ToGrpcStatus(info.error());
  auto response = PrepareMetaInfo((*info)->Pieces, (*info)->Checksum);
  if (!response) return rpc::ToGrpcStatus(response.error());
  *reply = std::move(*response);
  logger_->Debugfc(ctx, "Found %d pieces with file checksum %s and size %d in %v",
                   reply->pieces_size(), commons::crypto::primitives::HexEncode(reply->checksum()),
                   (*info)->Size, Since(start));
  return grpc::Status::OK;
}

void FileProviderHandler::RegisterMethods() {
  AddMethod(new grpc::internal::RpcServiceMethod(
      kGetMetaInfoMethod, grpc::internal::RpcMethod::NORMAL_RPC,
      new grpc::internal::RpcMethodHandler<FileProviderHandler, pb::GetMetaInfoRequest,
                                           pb::GetMetaInfoResponse>(
          [](FileProviderHandler* self, grpc::ServerContext* call,
             const pb::GetMetaInfoRequest* request,
             pb::GetMetaInfoResponse* reply) { return self->GetMetaInfo(call, request, reply); },
          this)));
  AddMethod(new grpc::internal::RpcServiceMethod(
      pieces::kGetPieceMethod, grpc::internal::RpcMethod::SERVER_STREAMING,
      new grpc::internal::ServerStreamingHandler<FileProviderHandler, pb::GetPieceRequest,
                                                 grpc::ByteBuffer>(
          [](FileProviderHandler* self, grpc::ServerContext* call,
             const pb::GetPieceRequest* request, grpc::ServerWriter<grpc::ByteBuffer>* writer) {
            return self->GetPiece(call, request, writer);
          },
          this)));
}

grpc::Status FileProviderHandler::GetPiece(grpc::ServerContext* call,
                                           const pb::GetPieceRequest* request,
                                           grpc::ServerWriter<grpc::ByteBuffer>* writer) {
  const auto start = SteadyClock::now();
  ServerCall sc(*call, ServerCall::kWatch);
  const commons::Context& ctx = sc.context();
  // The token is checked before a slot is taken: a caller without one cannot fill the pool.
  commons::Result<std::string> authorised = Authorise(ctx, request->filename());
  if (!authorised) {
    return rpc::ToGrpcStatus(commons::Errorf(
        "can't calculate metadata for %s, Authentication failed", request->filename()));
  }
  const std::string& sanitised = *authorised;
  throttle::WorkTokenGuard token(*workTokenProvider_);
  const config::CommonConfigPtr settings = configSupplier_();
  if (!token) {
    return rpc::ToGrpcStatus(commons::Errorf(commons::kinds::kResourceExhausted,
                                             "maximum workers reached (%d)",
                                             settings->GetMaximumPeersToServe()));
  }
  const commons::Duration writeBound = settings->GetSubpieceWriteTimeout();
  commons::Duration network{0};
  commons::Status served = fileService_->ReadPieceFromFile(
      ctx, sanitised, request->piecenumber(),
      [&](std::string_view sub, const pieces::PieceOwner& owner) -> commons::Status {
        const auto sendStart = SteadyClock::now();
        bool sent;
        {
          WriteStallGuard guard(*call, writeBound);
          sent = writer->Write(pieces::PieceMessage(sub, owner));
        }
        network += Since(sendStart);
        if (!sent) return commons::Unexpected(commons::CanceledError());
        return {};
      });
  logger_->Tracefc(ctx, "Serving piece %d on %s in %v (network: %v)", request->piecenumber(),
                   sanitised, Since(start), network);
  return rpc::ToGrpcStatus(served);
}

std::unique_ptr<ProviderResourceServer> NewFileProviderResource(
    const commons::Context&, config::CommonConfigSupplier supplier, const LoggerBearer& bearer,
    pieces::FileServicePtr fileService, authentication::CommonAuthServicePtr authClient) {
  commons::log::LoggerPtr logger = bearer.GetLogger("file_handler");
  throttle::WorkTokenPtr pool = throttle::NewWorkToken(*supplier(), logger.get());
  return std::make_unique<FileProviderHandler>(std::move(logger), std::move(fileService),
                                               std::move(pool), std::move(supplier),
                                               std::move(authClient));
}

commons::Result<pb::GetMetaInfoResponse> PrepareMetaInfo(const std::map<int, pieces::MetaPiece>& pieces,
                                                         std::span<const uint8_t> fileChecksum) {
  pb::GetMetaInfoResponse response;
  response.set_checksum(std::string(AsText(fileChecksum)));
  for (const auto& [number, piece] : pieces) {
    if (piece.Size == 0) continue;
    pb::Meta* meta = response.add_pieces();
    meta->set_pos(number);
    meta->set_checksum(piece.Checksum.data(), piece.Checksum.size());
    if (piece.Size != pieces::kPieceSize) meta->mutable_size()->set_value(static_cast<int32_t>(piece.Size));
  }
  return response;
}

}  // namespace p2p::common::handler
