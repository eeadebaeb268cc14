#include "p2p/client/util/grpc_client.h"

#include <gtest/gtest.h>

#include "access/client/rpc/grpc_call.h"
#include "p2p/client/testing/tracker_test_base.h"
#include "p2p/common/protocols/peer_tracking.grpc.pb.h"
#include "standins/testing/ferrant_process.h"

namespace p2p::client::util {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
using namespace std::chrono_literals;

using p2p::client::testing::FixedRoots;

class GrpcClientTest : public p2p::client::testing::TrackerTestBase {
 protected:
  grpc::Status RegisterPeer(const std::shared_ptr<grpc::Channel>& channel,
                            pb::RegisterPeerResponse* reply) {
    auto stub = pb::PeerTrackingResource::NewStub(channel);
    auto [ctx, cancel] = commons::WithTimeout(ctx_, 10s);
    return access_client::rpc::CallWithContext(ctx, [&](grpc::ClientContext& call) {
      return stub->RegisterPeer(&call, pb::RegisterPeerRequest(), reply);
    });
  }
};

TEST_F(GrpcClientTest, DialDoesNotWaitAndTheFirstCallFails) {
  auto config = NewConfigService(Builder());
  FixedRoots roots(pki_->CaPem());
  const standins::testing::ClosedPort closed;
  auto channel = InitGrpcTlsClient(ctx_, *config, roots, closed.Address());
  ASSERT_TRUE(channel) << channel.error().message();
  pb::RegisterPeerResponse reply;
  EXPECT_EQ(RegisterPeer(*channel, &reply).error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(GrpcClientTest, LargeRepliesPassWithTheDefaultLimit) {
  auto config = NewConfigService(Builder());
  FixedRoots roots(pki_->CaPem());
  auto big = std::make_shared<pb::RegisterPeerResponse>();
  big->mutable_topology()->add_trackers()->set_group_name(std::string(10 << 20, 'g'));
  tracker_->SetReply("RegisterPeer", big);
  auto channel = InitGrpcTlsClient(ctx_, *config, roots, tracker_->TlsAddress());
  ASSERT_TRUE(channel) << channel.error().message();
  pb::RegisterPeerResponse reply;
  grpc::Status status = RegisterPeer(*channel, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.ByteSizeLong(), big->ByteSizeLong());
}

TEST_F(GrpcClientTest, TargetsWithoutAHostAreRefused) {
  auto config = NewConfigService(Builder());
  FixedRoots roots(pki_->CaPem());
  for (const char* target : {"", ":8086"}) {
    auto channel = InitGrpcTlsClient(ctx_, *config, roots, target);
    ASSERT_FALSE(channel) << target;
    EXPECT_EQ(channel.error().message().rfind("failed to establish grpc connection ", 0), 0u)
        << channel.error().message();
  }
}

TEST_F(GrpcClientTest, RootCertClientFactoryReachesThePlainListener) {
  auto config = Builder().BuildStatic();
  auto factory = NewRootCertClientFactory(ctx_, bearer_.logger, config);
  auto client = factory(false);
  ASSERT_TRUE(client) << client.error().message();
  pb::GetRootCertificateRequest request;
  pb::GetRootCertificateResponse reply;
  grpc::Status status = access_client::rpc::CallWithContext(
      commons::WithTimeout(ctx_, 10s).first, [&](grpc::ClientContext& call) {
        return (*client)->GetRootCertificate(&call, request, &reply);
      });
  // Reached: the fixture refuses the empty approve token.
  EXPECT_EQ(status.error_message(), "token validation failed");
  ASSERT_EQ(tracker_->Calls("GetRootCertificate").size(), 1u);
  EXPECT_FALSE(tracker_->Calls("GetRootCertificate")[0].tls);
}

}  // namespace
}  // namespace p2p::client::util
