#include "p2p/tracker/handler/peer_handler.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "access/client/server_call/grpc_server_call.h"
#include "p2p/common/rpc/connection.h"
#include "p2p/common/rpc/status.h"

namespace p2p::tracker::handler {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
using access_client::server_call::ServerCall;
using p2p::common::model::peer_tracking::FromUnix;
using p2p::tracker::service::peer::PeerServicePtr;

// The registry answers at once and never waits, so a call's cancel needs no watching; only a
// first PeersInfo may sleep, and it watches so that a cancelled call stops sleeping.
template <class Reply, class Body>
grpc::Status answerLocally(grpc::ServerContext* call, Reply* reply, Body&& body,
                           ServerCall::Mode mode = ServerCall::kHook) {
  ServerCall sc(*call, mode);
  commons::Result<Reply> result = body(sc.context());
  if (!result) return p2p::common::rpc::ToGrpcStatus(result.error());
  reply->Swap(&*result);
  return grpc::Status::OK;
}

// The parts as one message, referenced, not copied: each slice keeps its part alive.
grpc::ByteBuffer peerHandlerSharedBytes(
    const std::vector<std::shared_ptr<const std::string>>& parts) {
  using Part = std::shared_ptr<const std::string>;
  std::vector<grpc::Slice> slices;
  slices.reserve(parts.size());
  for (const Part& p : parts) {
    if (p->empty()) continue;
    slices.emplace_back(
        const_cast<char*>(p->data()), p->size(),
        +[](void* kept) { delete static_cast<Part*>(kept); }, new Part(p));
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// PeerAvailable's place among the service's methods, as the generated service numbers them.
int peerAvailableMethodIndex() {
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      pb::PeerTrackingResource::service_full_name());
  return service->FindMethodByName("PeerAvailable")->index();
}

class PeerHandler final : public PeerTrackingResourceServer {
 public:
  using HeartbeatStream = grpc::ServerUnaryStreamer<pb::PeerAvailableRequest, grpc::ByteBuffer>;

  PeerHandler(commons::log::LoggerPtr logger, PeerServicePtr peerService,
              PeerProxyFactory proxyFactory)
      : logger_(std::move(logger)),
        peerService_(std::move(peerService)),
        proxyFactory_(std::move(proxyFactory)),
        mode_(std::make_shared<const Mode>()) {
    // A heartbeat reply lists every available peer: it is sent as the registry encoded it,
    // from shared bytes, instead of being copied into a message and serialised again. To the
    // caller it is the same unary call with the same bytes.
    MarkMethodStreamed(
        peerAvailableMethodIndex(),
        new grpc::internal::StreamedUnaryHandler<pb::PeerAvailableRequest, grpc::ByteBuffer>(
            [this](grpc::ServerContext* call, HeartbeatStream* stream) {
              return servePeerAvailable(call, stream);
            }));
  }

  grpc::Status servePeerAvailable(grpc::ServerContext* call, HeartbeatStream* stream) {
    pb::PeerAvailableRequest req;
    if (!stream->Read(&req)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "heartbeat request unreadable");
    }
    std::vector<std::shared_ptr<const std::string>> parts;
    if (auto mode = mode_.load(); mode->isProxy) {
      pb::PeerAvailableResponse reply;
      grpc::Status status = proxyOf(*mode).PeerAvailable(call, &req, &reply);
      if (!status.ok()) return status;
      parts.push_back(std::make_shared<const std::string>(reply.SerializeAsString()));
    } else {
      ServerCall sc(*call, ServerCall::kHook);
      auto encoded = peerService_->PeerAvailableEncoded(
          sc.context(), FromUnix(req.timestamp()), req.peer_url(), req.peer_config_revision(),
          req.parent_url(), req.children_peers_availability(), req.statuses());
      if (!encoded) return p2p::common::rpc::ToGrpcStatus(encoded.error());
      parts = std::move(encoded->parts);
    }
    // As the last message it goes out with the status, in one batch as a unary reply does. A
    // failed write means the caller is gone; there is no one left to tell.
    stream->Write(peerHandlerSharedBytes(parts), grpc::WriteOptions().set_last_message());
    return grpc::Status::OK;
  }

  grpc::Status RegisterPeer(grpc::ServerContext* call, const pb::RegisterPeerRequest* req,
                            pb::RegisterPeerResponse* reply) override {
    if (auto mode = mode_.load(); mode->isProxy)
      return proxyOf(*mode).RegisterPeer(call, req, reply);
    return answerLocally(call, reply, [&](const commons::Context& ctx) {
      return peerService_->RegisterPeer(ctx, FromUnix(req->timestamp()), req->client_url(),
                                        req->files(), req->version(), req->self_group(),
                                        req->parent_group());
    });
  }

  grpc::Status PeerUnavailable(grpc::ServerContext* call, const pb::PeerUnavailableRequest* req,
                               pb::PeerUnavailableResponse* reply) override {
    if (auto mode = mode_.load(); mode->isProxy) {
      return proxyOf(*mode).PeerUnavailable(call, req, reply);
    }
    return answerLocally(call, reply, [&](const commons::Context& ctx) {
      return peerService_->PeerUnavailable(ctx, FromUnix(req->timestamp()), req->peer_url());
    });
  }

  grpc::Status PeersInfo(grpc::ServerContext* call, const pb::GetPeersInfoRequest* req,
                         pb::GetPeersInfoResponse* reply) override {
    if (auto mode = mode_.load(); mode->isProxy) return proxyOf(*mode).PeersInfo(call, req, reply);
    return answerLocally(
        call, reply,
        [&](const commons::Context& ctx) {
          return peerService_->GetPeersInfo(ctx, req->client_url(), req->filename(),
                                            req->checksum());
        },
        ServerCall::kWatch);
  }

  grpc::Status MorePeers(grpc::ServerContext* call, const pb::GetMorePeersRequest* req,
                         pb::GetMorePeersResponse* reply) override {
    if (auto mode = mode_.load(); mode->isProxy) return proxyOf(*mode).MorePeers(call, req, reply);
    return answerLocally(
        call, reply, [&](const commons::Context& ctx) -> commons::Result<pb::GetMorePeersResponse> {
          auto peers =
              peerService_->GetMorePeers(ctx, req->client_url(), req->filename(), req->checksum());
          if (!peers) return commons::Unexpected(peers.error());
          pb::GetMorePeersResponse out;
          for (auto& p : *peers) *out.add_peers() = std::move(p);
          return out;
        });
  }

  grpc::Status ReportPiece(grpc::ServerContext* call, const pb::ReportPieceRequest* req,
                           pb::ReportPieceResponse* reply) override {
    if (auto mode = mode_.load(); mode->isProxy)
      return proxyOf(*mode).ReportPiece(call, req, reply);
    return answerLocally(call, reply, [&](const commons::Context& ctx) {
      return peerService_->ReportPiece(ctx, FromUnix(req->timestamp()), req->peer_url(),
                                       req->filename(), req->checksum(), req->piece_number(),
                                       req->package_type());
    });
  }

  grpc::Status ReportFile(grpc::ServerContext* call, const pb::ReportFileRequest* req,
                          pb::ReportFileResponse* reply) override {
    if (auto mode = mode_.load(); mode->isProxy) return proxyOf(*mode).ReportFile(call, req, reply);
    return answerLocally(call, reply, [&](const commons::Context& ctx) {
      return peerService_->ReportFile(ctx, FromUnix(req->timestamp()), req->peer_url(),
                                      req->filename(), req->checksum(), req->bitfield(),
                                      req->size());
    });
  }

  grpc::Status ReportDeletedFile(grpc::ServerContext* call, const pb::ReportDeletedFileRequest* req,
                                 pb::ReportDeletedFileResponse* reply) override {
    if (auto mode = mode_.load(); mode->isProxy) {
      return proxyOf(*mode).ReportDeletedFile(call, req, reply);
    }
    return answerLocally(call, reply, [&](const commons::Context& ctx) {
      return peerService_->DeleteFile(ctx, FromUnix(req->timestamp()), req->peer_url(),
                                      req->filename());
    });
  }

  // The follower switch: the new connection replaces the previous one, which is closed once the
  // new mode is in place.
  void OnFollower(const commons::Context& ctx, std::shared_ptr<grpc::Channel> connection) {
    std::lock_guard lock(switchMu_);
    std::shared_ptr<grpc::Channel> previous = std::exchange(currentConnection_, connection);
    std::shared_ptr<PeerTrackingResourceServer> proxy;
    if (proxyFactory_) proxy = proxyFactory_(ctx, std::move(connection));
    mode_.store(std::make_shared<const Mode>(Mode{true, std::move(proxy)}));
    p2p::common::rpc::CloseConnection(ctx, *logger_, previous);
  }

  void OnLeader(const commons::Context& ctx) {
    std::lock_guard lock(switchMu_);
    peerService_->Refresh(ctx);
    mode_.store(std::make_shared<const Mode>());
    p2p::common::rpc::CloseConnection(ctx, *logger_, currentConnection_);
    currentConnection_.reset();
  }

 private:
  struct Mode {
    bool isProxy = false;
    std::shared_ptr<PeerTrackingResourceServer> proxy;  // null: no forwarding built yet
  };

  PeerTrackingResourceServer& proxyOf(const Mode& mode) {
    return mode.proxy ? *mode.proxy : unimplemented_;
  }

  const commons::log::LoggerPtr logger_;
  const PeerServicePtr peerService_;
  const PeerProxyFactory proxyFactory_;
  // The generated base answers every call UNIMPLEMENTED.
  PeerTrackingResourceServer unimplemented_;
  std::atomic<std::shared_ptr<const Mode>> mode_;
  std::mutex switchMu_;
  std::shared_ptr<grpc::Channel> currentConnection_;  // guarded by switchMu_
};

class TrackerPeerHandler final : public TrackerPeersResourceServer {
 public:
  TrackerPeerHandler(commons::log::LoggerPtr logger, PeerServicePtr peerService)
      : logger_(std::move(logger)), peerService_(std::move(peerService)) {}

  grpc::Status ReportTrackerPeerAvailable(grpc::ServerContext* call,
                                          const pb::ReportTrackerPeerAvailableRequest* req,
                                          pb::ReportTrackerPeerAvailableResponse* reply) override {
    return answerLocally(call, reply, [&](const commons::Context& ctx) {
      return peerService_->TrackerPeerAvailable(ctx, req->tracker_url(), req->node_id());
    });
  }

 private:
  const commons::log::LoggerPtr logger_;
  const PeerServicePtr peerService_;
};

}  // namespace

std::shared_ptr<PeerTrackingResourceServer> InitPeerHandler(
    const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
    PeerServicePtr peerService, p2p::tracker::service::ha::HaService& haService,
    PeerProxyFactory proxyFactory) {
  auto handler = std::make_shared<PeerHandler>(bearer.GetLogger("resource"), std::move(peerService),
                                               std::move(proxyFactory));
  // Weak: the cluster service outlives the handler's users and must not keep it (and the
  // registry behind it, which reaches the cluster service again) alive in a cycle.
  std::weak_ptr<PeerHandler> weak = handler;
  haService.RegisterProxyHandler(
      ctx, [weak](const commons::Context& c, std::shared_ptr<grpc::Channel> connection) {
        if (auto h = weak.lock()) h->OnFollower(c, std::move(connection));
      });
  haService.RegisterLeaderHandler(ctx, [weak](const commons::Context& c) {
    if (auto h = weak.lock()) h->OnLeader(c);
  });
  return handler;
}

std::shared_ptr<TrackerPeersResourceServer> NewTrackerPeerHandler(
    const commons::Context&, const p2p::common::LoggerBearer& bearer, PeerServicePtr peerService) {
  return std::make_shared<TrackerPeerHandler>(bearer.GetLogger("tracker-peer-handler"),
                                              std::move(peerService));
}

}  // namespace p2p::tracker::handler
