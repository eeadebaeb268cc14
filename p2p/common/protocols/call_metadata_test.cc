#include "p2p/common/protocols/call_metadata.h"

#include <map>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "access/client/rpc/grpc_call.h"
#include "access/contracts/testing/loopback_server.h"
#include "p2p/common/protocols/tracker_peer_tracking.grpc.pb.h"

namespace p2p::common::protocols {
namespace {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using access_contracts::BoundCall;
using access_contracts::LoopbackServer;

// Keeps the metadata of the last report.
class RecordingLeader final : public tracker_pb::TrackerPeersResource::Service {
 public:
  grpc::Status ReportTrackerPeerAvailable(
      grpc::ServerContext* context, const tracker_pb::ReportTrackerPeerAvailableRequest*,
      tracker_pb::ReportTrackerPeerAvailableResponse*) override {
    std::lock_guard lock(mu);
    metadata.clear();
    for (const auto& [key, value] : context->client_metadata()) {
      metadata.emplace(std::string(key.data(), key.size()),
                       std::string(value.data(), value.size()));
    }
    return grpc::Status::OK;
  }

  std::mutex mu;
  std::multimap<std::string, std::string> metadata;
};

TEST(RouteToTest, ReachesTheServerAsLowerCaseMetadata) {
  RecordingLeader leader;
  auto server = LoopbackServer::Start([&](grpc::ServerBuilder& b) { b.RegisterService(&leader); });
  ASSERT_NE(server, nullptr);
  auto stub = tracker_pb::TrackerPeersResource::NewStub(server->NewChannel());

  const commons::Context ctx = AppendRouteTo(commons::Context::Background(), "node-7");
  grpc::ClientContext call;
  BoundCall(call);
  tracker_pb::ReportTrackerPeerAvailableResponse reply;
  {
    auto bound = access_client::rpc::PrepareClientContext(ctx, call);
    ASSERT_TRUE(stub->ReportTrackerPeerAvailable(&call, {}, &reply).ok());
  }
  std::lock_guard lock(leader.mu);
  auto [first, last] = leader.metadata.equal_range("x-tarvos-route-to");
  ASSERT_EQ(std::distance(first, last), 1);
  EXPECT_EQ(first->second, "node-7");
}

}  // namespace
}  // namespace p2p::common::protocols
