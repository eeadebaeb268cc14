// Test helpers for the peer's gRPC server: a free loopback port for selfGrpcAddress, a TLS channel
// to it that trusts the given roots and expects the name "localhost", and a fixture whose signing
// service obtains the server's certificate from a FakeTracker.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "access/client/facade/access_client.h"
#include "p2p/client/application/grpc_server.h"
#include "p2p/client/testing/tracker_test_base.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "standins/testing/ferrant_process.h"

namespace p2p::client::application::testutil {

// A port that was free a moment ago (the server listens on it by its configured address, so the
// test cannot ask for port 0).
inline int FreeLoopbackPort() { return standins::testing::FreePort(); }

// A channel of its own (not shared with other channels of the test) to 127.0.0.1:`port`.
inline std::shared_ptr<grpc::Channel> TlsChannel(int port, const std::string& rootsPem) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = rootsPem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(tls),
                                   args);
}

// selfGrpcAddress "localhost:<free port>"; the offline access client over the PKI's token key
// (for the signing service's check of the tracker's reply, and for download-token checks).
class PeerServerTestBase : public p2p::client::testing::TrackerTestBase {
 protected:
  void SetUp() override {
    TrackerTestBase::SetUp();
    port_ = FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    config_ = NewConfigService(Builder().SelfGrpcAddress(SelfAddress()));
    access_client::facade::ResetAccessClientInstancesForTest();
    auto access = p2p::common::access_wrapper::InitAccessClient(
        pki_->TokenKey().certificate_der(), *config_->GetConfig(), bearer_.logger);
    ASSERT_TRUE(access) << access.error().message();
    access_ = *access;
    signing_ = certificate::NewSigningService(ctx_, bearer_, *config_, access_);
    joinStub_ = JoinStub();
  }
  void TearDown() override { access_client::facade::ResetAccessClientInstancesForTest(); }

  std::string SelfAddress() const { return "localhost:" + std::to_string(port_); }

  commons::Result<PeerGrpcServerPtr> Init(const RegisterServicesFunc& registerServices) {
    return InitGrpcSecureServerForPeer(ctx_, Log(), *signing_, *joinStub_, CertificatesFolder(),
                                       registerServices);
  }
  // Init with the one service, then serving.
  commons::Result<PeerGrpcServerPtr> Serve(std::shared_ptr<grpc::Service> service) {
    auto server = Init([&](PeerGrpcServer& s) { EXPECT_TRUE(s.RegisterService(service)); });
    if (!server) return server;
    if (auto s = ServeGrpcServer(ctx_, Log(), SelfAddress(), **server); !s) {
      return commons::Unexpected(s.error());
    }
    return server;
  }
  std::shared_ptr<grpc::Channel> TrustingChannel() const {
    return TlsChannel(port_, pki_->CaPem());
  }

  int port_ = 0;
  config::ServicePtr config_;
  p2p::common::access_wrapper::AccessWrapperPtr access_;
  certificate::SigningServicePtr signing_;
  std::shared_ptr<com::tarvos::p2p::v1::tracker::PeerJoinResource::StubInterface> joinStub_;
};

}  // namespace p2p::client::application::testutil
