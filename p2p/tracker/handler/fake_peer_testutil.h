// A peer as the process tests drive it against a tracker: the peer-tracking calls over gRPC,
// each with the peer's system token and a 20 s deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "p2p/common/protocols/call_metadata.h"
#include "p2p/common/protocols/peer_tracking_client.h"
#include "p2p/common/protocols/tracker_peer_tracking.grpc.pb.h"

namespace p2p::tracker::handler::testing {

namespace pb = com::tarvos::p2p::v1::tracker;
using namespace std::chrono_literals;

// A peer as the tracker sees it: its address and a system token for it.
class FakePeer {
 public:
  FakePeer(std::string url, std::string token, std::shared_ptr<grpc::Channel> channel)
      : url_(std::move(url)),
        token_(std::move(token)),
        stub_(p2p::common::protocols::NewPeerTrackingResourceClient(channel)),
        trackers_(pb::TrackerPeersResource::NewStub(channel)) {}

  const std::string& url() const { return url_; }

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
    auto call = Call();
    call->AddMetadata(std::string(p2p::common::protocols::kUserAuthKey), downloadToken);
    return stub_->PeersInfo(call.get(), req, reply);
  }
  grpc::Status MorePeers(pb::GetMorePeersResponse* reply, std::string filename,
                         const std::string& downloadToken) {
    pb::GetMorePeersRequest req;
    req.set_client_url(url_);
    req.set_filename(std::move(filename));
    auto call = Call();
    call->AddMetadata(std::string(p2p::common::protocols::kUserAuthKey), downloadToken);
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
  std::unique_ptr<grpc::ClientContext> Call() const {
    auto call = std::make_unique<grpc::ClientContext>();
    call->set_deadline(std::chrono::system_clock::now() + 20s);
    call->AddMetadata(std::string(p2p::common::protocols::kSystemAuthKey), token_);
    return call;
  }

  std::string url_;
  std::string token_;
  std::unique_ptr<p2p::common::protocols::PeerTrackingClient> stub_;
  std::unique_ptr<pb::TrackerPeersResource::Stub> trackers_;
};

}  // namespace p2p::tracker::handler::testing
