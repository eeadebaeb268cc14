#include "p2p/client/service/tracker/peer_tracking_proxy.h"

#include <grpcpp/grpcpp.h>

#include "access/client/rpc/grpc_call.h"
#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/model/snapshot.h"

namespace p2p::client::tracker {

namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
using common::model::peer_tracking::FromUnix;

class PeerTrackingProxy final : public common::protocols::PeerTrackingClient {
 public:
  PeerTrackingProxy(commons::log::LoggerPtr logger,
                    p2p::tracker::service::peer::PeerServicePtr registry,
                    std::unique_ptr<common::protocols::PeerTrackingClient> client)
      : logger_(std::move(logger)), peerService_(std::move(registry)), client_(std::move(client)) {}

  grpc::Status RegisterPeer(grpc::ClientContext* c, const pb::RegisterPeerRequest& r,
                            pb::RegisterPeerResponse* out) override {
    commons::Context ctx = localContext(c);
    auto local = peerService_->RegisterPeer(ctx, FromUnix(r.timestamp()), r.client_url(), r.files(),
                                            r.version(), r.self_group(), r.parent_group());
    if (!local) logger_->Warningfc(ctx, "Failed to register with self peer service: %+v", local.error());
    return client_->RegisterPeer(c, r, out);
  }

  grpc::Status PeerAvailable(grpc::ClientContext* c, const pb::PeerAvailableRequest& r,
                             pb::PeerAvailableResponse* out) override {
    commons::Context ctx = localContext(c);
    const google::protobuf::RepeatedPtrField<pb::PeerAvailability> noChildren;
    auto local = peerService_->PeerAvailable(ctx, FromUnix(r.timestamp()), r.peer_url(),
                                             r.peer_config_revision(), r.parent_url(), noChildren,
                                             r.statuses());
    if (!local) logger_->Warningfc(ctx, "Failed to update self peer for availability: %+v", local.error());
    return client_->PeerAvailable(c, r, out);
  }

  grpc::Status PeerUnavailable(grpc::ClientContext* c, const pb::PeerUnavailableRequest& r,
                               pb::PeerUnavailableResponse* out) override {
    commons::Context ctx = localContext(c);
    auto local = peerService_->PeerUnavailable(ctx, FromUnix(r.timestamp()), r.peer_url());
    if (!local) logger_->Warningfc(ctx, "Failed to update self peer for unavailability: %+v", local.error());
    return client_->PeerUnavailable(c, r, out);
  }

  grpc::Status PeersInfo(grpc::ClientContext* c, const pb::GetPeersInfoRequest& r,
                         pb::GetPeersInfoResponse* out) override {
    return client_->PeersInfo(c, r, out);
  }

  grpc::Status MorePeers(grpc::ClientContext* c, const pb::GetMorePeersRequest& r,
                         pb::GetMorePeersResponse* out) override {
    return client_->MorePeers(c, r, out);
  }

  grpc::Status ReportPiece(grpc::ClientContext* c, const pb::ReportPieceRequest& r,
                           pb::ReportPieceResponse* out) override {
    commons::Context ctx = localContext(c);
    auto local = peerService_->ReportPiece(ctx, FromUnix(r.timestamp()), r.peer_url(), r.filename(),
                                           r.checksum(), r.piece_number(), "");
    if (!local) logger_->Warningfc(ctx, "Failed to report piece self peer: %+v", local.error());
    return client_->ReportPiece(c, r, out);
  }

  grpc::Status ReportFile(grpc::ClientContext* c, const pb::ReportFileRequest& r,
                          pb::ReportFileResponse* out) override {
    commons::Context ctx = localContext(c);
    auto local = peerService_->ReportFile(ctx, FromUnix(r.timestamp()), r.peer_url(), r.filename(),
                                          r.checksum(), r.bitfield(), r.size());
    if (!local) logger_->Warningfc(ctx, "Failed to report file self peer: %+v", local.error());
    return client_->ReportFile(c, r, out);
  }

  grpc::Status ReportDeletedFile(grpc::ClientContext* c, const pb::ReportDeletedFileRequest& r,
                                 pb::ReportDeletedFileResponse* out) override {
    commons::Context ctx = localContext(c);
    auto local = peerService_->DeleteFile(ctx, FromUnix(r.timestamp()), r.peer_url(), r.filename());
    if (!local) logger_->Warningfc(ctx, "Failed to report delete file self peer: %+v", local.error());
    return client_->ReportDeletedFile(c, r, out);
  }

  async_interface* async() override { return client_->async(); }

 private:
  // The caller's tokens as incoming metadata, as the registry sees them on a network call.
  static commons::Context localContext(grpc::ClientContext* call) {
    std::optional<commons::Context> prepared = access_client::rpc::TakePreparedContext(call);
    if (!prepared) return commons::Context::Background();
    return common::authentication::ExtractAndAppendToIncomingContext(*prepared,
                                                                     {"system-auth", "user-auth"});
  }

  grpc::ClientAsyncResponseReaderInterface<pb::RegisterPeerResponse>* AsyncRegisterPeerRaw(
      grpc::ClientContext* c, const pb::RegisterPeerRequest& r, grpc::CompletionQueue* cq) override {
    return client_->AsyncRegisterPeer(c, r, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::RegisterPeerResponse>* PrepareAsyncRegisterPeerRaw(
      grpc::ClientContext* c, const pb::RegisterPeerRequest& r, grpc::CompletionQueue* cq) override {
    return client_->PrepareAsyncRegisterPeer(c, r, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::PeerAvailableResponse>* AsyncPeerAvailableRaw(
      grpc::ClientContext* c, const pb::PeerAvailableRequest& r, grpc::CompletionQueue* cq) override {
    return client_->AsyncPeerAvailable(c, r, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::PeerAvailableResponse>* PrepareAsyncPeerAvailableRaw(
      grpc::ClientContext* c, const pb::PeerAvailableRequest& r, grpc::CompletionQueue* cq) override {
    return client_->PrepareAsyncPeerAvailable(c, r, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::PeerUnavailableResponse>* AsyncPeerUnavailableRaw(
      grpc::ClientContext* c, const pb::PeerUnavailableRequest& r, grpc::CompletionQueue* cq) override {
    return client_->AsyncPeerUnavailable(c, r, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::PeerUnavailableResponse>* PrepareAsyncPeerUnavailableRaw(
      grpc::ClientContext* c, const pb::PeerUnavailableRequest& r, grpc::CompletionQueue* cq) override {
    return client_->PrepareAsyncPeerUnavailable(c, r, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::GetPeersInfoResponse>* AsyncPeersInfoRaw(
      grpc::ClientContext* c, const pb::GetPeersInfoRequest& r, grpc::CompletionQueue* cq) override {
    return client_->AsyncPeersInfo(c, r, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::GetPeersInfoResponse>* PrepareAsyncPeersInfoRaw(
      grpc::ClientContext* c, const pb::GetPeersInfoRequest& r, grpc::CompletionQueue* cq) override {
    return client_->PrepareAsyncPeersInfo(c, r, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::GetMorePeersResponse>* AsyncMorePeersRaw(
      grpc::ClientContext* c, const pb::GetMorePeersRequest& r, grpc::CompletionQueue* cq) override {
    return client_->AsyncMorePeers(c, r, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::GetMorePeersResponse>* PrepareAsyncMorePeersRaw(
      grpc::ClientContext* c, const pb::GetMorePeersRequest& r, grpc::CompletionQueue* cq) override {
    return client_->PrepareAsyncMorePeers(c, r, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::ReportPieceResponse>* AsyncReportPieceRaw(
      grpc::ClientContext* c, const pb::ReportPieceRequest& r, grpc::CompletionQueue* cq) override {
    return client_->AsyncReportPiece(c, r, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::ReportPieceResponse>* PrepareAsyncReportPieceRaw(
      grpc::ClientContext* c, const pb::ReportPieceRequest& r, grpc::CompletionQueue* cq) override {
    return client_->PrepareAsyncReportPiece(c, r, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::ReportFileResponse>* AsyncReportFileRaw(
      grpc::ClientContext* c, const pb::ReportFileRequest& r, grpc::CompletionQueue* cq) override {
    return client_->AsyncReportFile(c, r, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::ReportFileResponse>* PrepareAsyncReportFileRaw(
      grpc::ClientContext* c, const pb::ReportFileRequest& r, grpc::CompletionQueue* cq) override {
    return client_->PrepareAsyncReportFile(c, r, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::ReportDeletedFileResponse>* AsyncReportDeletedFileRaw(
      grpc::ClientContext* c, const pb::ReportDeletedFileRequest& r, grpc::CompletionQueue* cq) override {
    return client_->AsyncReportDeletedFile(c, r, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::ReportDeletedFileResponse>* PrepareAsyncReportDeletedFileRaw(
      grpc::ClientContext* c, const pb::ReportDeletedFileRequest& r, grpc::CompletionQueue* cq) override {
    return client_->PrepareAsyncReportDeletedFile(c, r, cq).release();
  }

  const commons::log::LoggerPtr logger_;
  const p2p::tracker::service::peer::PeerServicePtr peerService_;
  const std::unique_ptr<common::protocols::PeerTrackingClient> client_;
};

}  // namespace

std::unique_ptr<common::protocols::PeerTrackingClient> NewPeerTrackingProxy(
    const common::LoggerBearer& bearer, p2p::tracker::service::peer::PeerServicePtr registry,
    std::unique_ptr<common::protocols::PeerTrackingClient> client) {
  return std::make_unique<PeerTrackingProxy>(bearer.GetLogger("peer-tracking-proxy"),
                                             std::move(registry), std::move(client));
}

}  // namespace p2p::client::tracker
