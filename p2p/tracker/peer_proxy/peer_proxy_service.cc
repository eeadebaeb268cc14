#include "p2p/tracker/peer_proxy/peer_proxy_service.h"

#include <utility>

#include "access/client/server_call/grpc_server_call.h"
#include "p2p/common/rpc/status.h"

namespace p2p::tracker::peer_proxy {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
using access_client::server_call::ServerCall;

class PeerProxyService final : public pb::PeerTrackingResource::Service {
 public:
  PeerProxyService(const commons::Context& ctx, commons::log::LoggerPtr logger,
                   p2p::tracker::proxy::GrpcProxyPtr proxy)
      : ctx_(ctx), logger_(std::move(logger)), proxy_(std::move(proxy)) {}

  grpc::Status RegisterPeer(grpc::ServerContext* call, const pb::RegisterPeerRequest* req,
                            pb::RegisterPeerResponse* reply) override {
    return forward(call, "RegisterPeer", *req, *reply);
  }
  grpc::Status PeerAvailable(grpc::ServerContext* call, const pb::PeerAvailableRequest* req,
                             pb::PeerAvailableResponse* reply) override {
    return forward(call, "PeerAvailable", *req, *reply);
  }
  grpc::Status PeerUnavailable(grpc::ServerContext* call, const pb::PeerUnavailableRequest* req,
                               pb::PeerUnavailableResponse* reply) override {
    return forward(call, "PeerUnavailable", *req, *reply);
  }
  grpc::Status PeersInfo(grpc::ServerContext* call, const pb::GetPeersInfoRequest* req,
                         pb::GetPeersInfoResponse* reply) override {
    return forward(call, "PeersInfo", *req, *reply);
  }
  grpc::Status MorePeers(grpc::ServerContext* call, const pb::GetMorePeersRequest* req,
                         pb::GetMorePeersResponse* reply) override {
    return forward(call, "MorePeers", *req, *reply);
  }
  grpc::Status ReportPiece(grpc::ServerContext* call, const pb::ReportPieceRequest* req,
                           pb::ReportPieceResponse* reply) override {
    return forward(call, "ReportPiece", *req, *reply);
  }
  grpc::Status ReportFile(grpc::ServerContext* call, const pb::ReportFileRequest* req,
                          pb::ReportFileResponse* reply) override {
    return forward(call, "ReportFile", *req, *reply);
  }
  grpc::Status ReportDeletedFile(grpc::ServerContext* call, const pb::ReportDeletedFileRequest* req,
                                 pb::ReportDeletedFileResponse* reply) override {
    return forward(call, "ReportDeletedFile", *req, *reply);
  }

 private:
  grpc::Status forward(grpc::ServerContext* call, std::string_view method,
                       const google::protobuf::MessageLite& request,
                       google::protobuf::MessageLite& reply) {
    // Watched: a caller that goes away ends the forwarded attempt.
    ServerCall sc(*call, ServerCall::kWatch);
    return p2p::common::rpc::ToGrpcStatus(
        proxy_->ProxyRequest(sc.context(), method, request, reply));
  }

  const commons::Context ctx_;
  const commons::log::LoggerPtr logger_;
  const p2p::tracker::proxy::GrpcProxyPtr proxy_;
};

}  // namespace

std::shared_ptr<pb::PeerTrackingResource::Service> NewPeerProxyService(
    const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
    p2p::tracker::proxy::GrpcProxyPtr proxy) {
  return std::make_shared<PeerProxyService>(ctx, bearer.GetLogger("peer-proxy-logger"),
                                            std::move(proxy));
}

}  // namespace p2p::tracker::peer_proxy
