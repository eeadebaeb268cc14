#include "p2p/client/service/network_inspect/network_inspect_handler.h"

#include <string>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "access/client/server_call/grpc_server_call.h"
#include "commons/log/logger.h"
#include "p2p/common/protocols/random_file_provider.grpc.pb.h"
#include "p2p/common/rpc/status.h"

namespace p2p::client::network_inspect {

namespace {

namespace rfp = com::tarvos::p2p::v1::common;

class NetworkInspectHandler final : public rfp::RandomFileProvider::Service {
 public:
  NetworkInspectHandler(commons::log::LoggerPtr logger, NetworkInspectPeerServicePtr peerService)
      : logger_(std::move(logger)), peerService_(std::move(peerService)) {}

  grpc::Status DownloadPiece(grpc::ServerContext* call, const rfp::FilePieceRequest* request,
                             grpc::ServerWriter<rfp::FilePieceResponse>* writer) override {
    access_client::server_call::ServerCall sc(*call, access_client::server_call::ServerCall::kWatch);
    const commons::Context& ctx = sc.context();
    rfp::FilePieceResponse message;
    commons::Status served = peerService_->Download(
        ctx, request->piece_number(), [&](std::string_view bytes) -> commons::Status {
          message.set_data(std::string(bytes));
          if (!writer->Write(message)) return commons::Unexpected(commons::CanceledError());
          return {};
        });
    if (!served) {
      logger_->Errorfc(ctx, "Error handling download request. error: %+v", served.error());
    }
    return common::rpc::ToGrpcStatus(served);
  }

 private:
  const commons::log::LoggerPtr logger_;
  const NetworkInspectPeerServicePtr peerService_;
};

}  // namespace

std::shared_ptr<grpc::Service> NewNetworkInspectHandler(const common::LoggerBearer& bearer,
                                                        NetworkInspectPeerServicePtr peerService) {
  return std::make_shared<NetworkInspectHandler>(bearer.GetLogger("network_inspect"),
                                                 std::move(peerService));
}

}  // namespace p2p::client::network_inspect
