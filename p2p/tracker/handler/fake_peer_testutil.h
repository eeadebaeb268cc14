// A peer as the process tests drive it against a tracker: it finds its address and joins with a
// join token signed with the peer network's key, then makes the peer-tracking calls over gRPC,
// each with the peer's system token (and its user token, when it has one) and a 20 s deadline,
// and fetches pieces from the nodes offered to it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "access/client/utils/time.h"
#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/base/format.h"
#include "p2p/common/join/join_key.h"
#include "p2p/common/pieces/receive.h"
#include "p2p/common/protocols/call_metadata.h"
#include "p2p/common/protocols/file_provider.grpc.pb.h"
#include "p2p/common/protocols/peer_join.grpc.pb.h"
#include "p2p/common/protocols/peer_tracking_client.h"
#include "p2p/common/protocols/tracker_peer_tracking.grpc.pb.h"
#include "p2p/common/throttle/throttle.h"

namespace p2p::tracker::handler::testing {

namespace pb = com::tarvos::p2p::v1::tracker;
using namespace std::chrono_literals;

inline constexpr auto kFakePeerCallLimit = 20s;

inline std::unique_ptr<grpc::ClientContext> FakePeerCall() {
  auto call = std::make_unique<grpc::ClientContext>();
  call->set_deadline(std::chrono::system_clock::now() + kFakePeerCallLimit);
  return call;
}

// The address the node sees the caller at (FindIp), as a peer learns its own.
inline grpc::Status FindIp(const std::shared_ptr<grpc::Channel>& node, std::string* ip) {
  pb::FindIpResponse reply;
  auto status =
      pb::PeerJoinResource::NewStub(node)->FindIp(FakePeerCall().get(), pb::FindIpRequest(), &reply);
  *ip = reply.ip();
  return status;
}

// A join token issued by `address`, signed with the peer network's join key, one minute long.
inline commons::Result<std::string> JoinToken(std::string_view joinKey, std::string_view address) {
  p2p::common::join::JoinClaims claims;
  claims.IssuedAt = access_client::utils::NowUTCMillis();
  claims.ExpiresAt = claims.IssuedAt + 60000;
  claims.Id = "join-" + std::string(address);
  claims.Issuer = std::string(address);
  return p2p::common::join::CreateTokenWithSignedPayload(claims, joinKey);
}

// Trades a join token for the peer's system token (ExchangeAuth).
inline grpc::Status Join(const std::shared_ptr<grpc::Channel>& node, const std::string& joinToken,
                         std::string* systemToken) {
  pb::ExchangeAuthRequest request;
  request.set_join_token(joinToken);
  pb::ExchangeAuthResponse reply;
  auto status =
      pb::PeerJoinResource::NewStub(node)->ExchangeAuth(FakePeerCall().get(), request, &reply);
  *systemToken = reply.access_token();
  return status;
}

// One piece of `filename` from a node or peer that serves it (GetPiece), under a download token,
// collected as a peer collects it.
inline commons::Result<std::string> FetchPiece(const std::shared_ptr<grpc::Channel>& source,
                                               const std::string& filename, int32_t piece,
                                               const std::string& downloadToken) {
  namespace client_pb = com::tarvos::p2p::v1::client;
  auto stub = client_pb::ProviderResource::NewStub(source);
  auto call = FakePeerCall();
  call->AddMetadata(std::string(p2p::common::protocols::kUserAuthKey), downloadToken);
  client_pb::GetPieceRequest request;
  request.set_filename(filename);
  request.set_piecenumber(piece);
  auto reader = stub->GetPiece(call.get(), request);
  client_pb::GetPieceResponse chunk;
  bool ended = false;
  auto unlimited = p2p::common::throttle::NewRateLimiter(0);
  auto got = p2p::common::pieces::ReceivePieceFromStreaming(
      commons::Context::Background(), 64 * 1024, *unlimited,
      [&]() -> commons::Result<std::optional<std::string_view>> {
        if (ended || !reader->Read(&chunk)) {
          ended = true;
          return std::optional<std::string_view>();
        }
        return std::optional<std::string_view>(chunk.data());
      });
  auto status = reader->Finish();
  if (!status.ok()) {
    return commons::Unexpected(commons::Errorf("GetPiece: %d %s",
                                               static_cast<int>(status.error_code()),
                                               status.error_message()));
  }
  if (!got) return commons::Unexpected(got.error());
  return std::string(got->view());
}

// A peer as the tracker sees it: its address and a system token for it.
class FakePeer {
 public:
  FakePeer(std::string url, std::string token, std::shared_ptr<grpc::Channel> channel)
      : url_(std::move(url)),
        token_(std::move(token)),
        stub_(p2p::common::protocols::NewPeerTrackingResourceClient(channel)),
        trackers_(pb::TrackerPeersResource::NewStub(channel)) {}

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  // The token sent as "user-auth" on calls that carry no download token; none when empty.
  void set_user_token(std::string token) { userToken_ = std::move(token); }

  grpc::Status Register(pb::RegisterPeerResponse* reply, std::vector<pb::File> files = {},
                        std::string group = "", std::string parent = "") {
    pb::RegisterPeerRequest req;
    req.set_client_url(url_);
    req.set_version("1.2.3");
    req.set_self_group(group);
    req.set_parent_group(parent);
    for (auto& f : files) *req.add_files() = std::move(f);
    auto call = Call();
    return stub_->RegisterPeer(call.get(), req, reply);
  }
  grpc::Status Heartbeat(pb::PeerAvailableResponse* reply, int64_t revision) {
    pb::PeerAvailableRequest req;
    req.set_peer_url(url_);
    req.set_peer_config_revision(revision);
    auto call = Call();
    return stub_->PeerAvailable(call.get(), req, reply);
  }
  grpc::Status Unavailable() {
    pb::PeerUnavailableRequest req;
    req.set_peer_url(url_);
    pb::PeerUnavailableResponse reply;
    auto call = Call();
    return stub_->PeerUnavailable(call.get(), req, &reply);
  }
  grpc::Status Piece(std::string filename, int32_t piece) {
    pb::ReportPieceRequest req;
    req.set_peer_url(url_);
    req.set_filename(std::move(filename));
    req.set_piece_number(piece);
    req.set_checksum("\x01\x02");
    req.set_package_type("Generic");
    pb::ReportPieceResponse reply;
    auto call = Call();
    return stub_->ReportPiece(call.get(), req, &reply);
  }
  grpc::Status File(std::string filename, std::string bitfield, int64_t size) {
    pb::ReportFileRequest req;
    req.set_peer_url(url_);
    req.set_filename(std::move(filename));
    req.set_bitfield(std::move(bitfield));
    req.set_size(size);
    pb::ReportFileResponse reply;
    auto call = Call();
    return stub_->ReportFile(call.get(), req, &reply);
  }
  grpc::Status Deleted(std::string filename) {
    pb::ReportDeletedFileRequest req;
    req.set_peer_url(url_);
    req.set_filename(std::move(filename));
    pb::ReportDeletedFileResponse reply;
    auto call = Call();
    return stub_->ReportDeletedFile(call.get(), req, &reply);
  }
  // A first request under a download token for the path.
  grpc::Status PeersInfo(pb::GetPeersInfoResponse* reply, std::string filename,
                         const std::string& downloadToken, std::string checksum = "") {
    pb::GetPeersInfoRequest req;
    req.set_client_url(url_);
    req.set_filename(std::move(filename));
    req.set_checksum(std::move(checksum));
    auto call = Call(downloadToken);
    return stub_->PeersInfo(call.get(), req, reply);
  }
  grpc::Status MorePeers(pb::GetMorePeersResponse* reply, std::string filename,
                         const std::string& downloadToken) {
    pb::GetMorePeersRequest req;
    req.set_client_url(url_);
    req.set_filename(std::move(filename));
    auto call = Call(downloadToken);
    return stub_->MorePeers(call.get(), req, reply);
  }
  grpc::Status TrackerNode(std::string nodeId) {
    pb::ReportTrackerPeerAvailableRequest req;
    req.set_tracker_url(url_);
    req.set_node_id(std::move(nodeId));
    pb::ReportTrackerPeerAvailableResponse reply;
    auto call = Call();
    return trackers_->ReportTrackerPeerAvailable(call.get(), req, &reply);
  }

 private:
  // With `userToken`, or the peer's own when that is empty.
  std::unique_ptr<grpc::ClientContext> Call(const std::string& userToken = "") const {
    auto call = FakePeerCall();
    call->AddMetadata(std::string(p2p::common::protocols::kSystemAuthKey), token_);
    const std::string& user = userToken.empty() ? userToken_ : userToken;
    if (!user.empty()) call->AddMetadata(std::string(p2p::common::protocols::kUserAuthKey), user);
    return call;
  }

  std::string url_;
  std::string token_;
  std::string userToken_;
  std::unique_ptr<p2p::common::protocols::PeerTrackingClient> stub_;
  std::unique_ptr<pb::TrackerPeersResource::Stub> trackers_;
};

}  // namespace p2p::tracker::handler::testing
