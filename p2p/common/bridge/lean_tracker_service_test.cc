#include "p2p/common/bridge/lean_tracker_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "access/contracts/testing/loopback_server.h"

namespace p2p::common::bridge {
namespace {

using access_contracts::BoundCall;
using access_contracts::LoopbackServer;

// Answers PeersInfo with one peer named after the asked file.
class OnePeerTracker final : public tracker_pb::PeerTrackingResource::Service {
 public:
  grpc::Status PeersInfo(grpc::ServerContext*, const tracker_pb::GetPeersInfoRequest* request,
                         tracker_pb::GetPeersInfoResponse* reply) override {
    reply->add_peers()->set_client_url("holder-of-" + request->filename());
    return grpc::Status::OK;
  }
};

TEST(DefaultLeanTrackerServiceTest, DoesNothingAndItsClientReachesTheTracker) {
  const commons::Context ctx = commons::Context::Background();
  LeanTrackerServicePtr service = NewDefaultLeanTrackerService();
  EXPECT_TRUE(service->GetPeerSnapshots(ctx).empty());
  EXPECT_TRUE(service->GetDistributionStatus(ctx).empty());
  EXPECT_TRUE(service->UpdateBundle(ctx, nullptr));
  service->UpdatePeersAvailable(ctx, {model::peer_tracking::PeerSnapshot{.Url = "p:1"}});
  EXPECT_TRUE(service->GetPeerSnapshots(ctx).empty());

  OnePeerTracker tracker;
  auto server = LoopbackServer::Start([&](grpc::ServerBuilder& b) { b.RegisterService(&tracker); });
  ASSERT_NE(server, nullptr);
  std::unique_ptr<protocols::PeerTrackingClient> client =
      service->CreatePeerTrackingClient(server->NewChannel());
  ASSERT_NE(client, nullptr);
  grpc::ClientContext call;
  BoundCall(call);
  tracker_pb::GetPeersInfoRequest request;
  request.set_filename("repo/a.bin");
  tracker_pb::GetPeersInfoResponse reply;
  ASSERT_TRUE(client->PeersInfo(&call, request, &reply).ok());
  ASSERT_EQ(reply.peers_size(), 1);
  EXPECT_EQ(reply.peers(0).client_url(), "holder-of-repo/a.bin");
}

}  // namespace
}  // namespace p2p::common::bridge
