// A test base for the peer's components that talk to the tracker: one test PKI for the whole
// suite, a FakeTracker per test, a product home of its own, a recording logger, and a builder
// configuration that names both listeners; a fixed root pool, a fixed system token and a
// forwarding companion for the components that take them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/context.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/service/certificate/certificate_service.h"
#include "p2p/client/service/key/key_service.h"
#include "p2p/client/testing/fake_tracker.h"
#include "p2p/common/bridge/lean_tracker_service.h"
#include "p2p/common/protocols/peer_join.grpc.pb.h"
#include "p2p/common/protocols/root_certificate.grpc.pb.h"

namespace p2p::client::testing {

// A pool holding the test CA alone, as the certificate service would hand it out.
class FixedRoots final : public certificate::ClientCertificateService {
 public:
  explicit FixedRoots(const std::string& pem) { pool_.AppendCertsFromPem(pem); }
  const certificate::CertPool& GetCertificatePool(const commons::Context&) const override {
    return pool_;
  }

 private:
  certificate::CertPool pool_;
};

// A joined key service: every call carries the same system token.
class FixedSystemToken final : public key::Service {
 public:
  explicit FixedSystemToken(std::string token = "sys-token") : token_(std::move(token)) {}
  commons::Context AttachTokenToContext(const commons::Context& ctx) const override {
    return access_client::traceid_appender::AppendToOutgoingContext(ctx, "system-auth", token_);
  }
  void Close(const commons::Context&) override {}
  void JoinDaemon(const commons::Context&, const commons::Channel<int>&) override {}

 private:
  const std::string token_;
};

// A companion that does what the default one does; tests override the calls they watch.
class ForwardingCompanion : public common::bridge::LeanTrackerService {
 public:
  std::unique_ptr<common::protocols::PeerTrackingClient> CreatePeerTrackingClient(
      const std::shared_ptr<grpc::ChannelInterface>& channel) override {
    return base_->CreatePeerTrackingClient(channel);
  }
  std::vector<com::tarvos::p2p::v1::tracker::PeerDistributionStatus> GetDistributionStatus(
      const commons::Context& ctx) override {
    return base_->GetDistributionStatus(ctx);
  }
  std::vector<common::model::peer_tracking::PeerSnapshot> GetPeerSnapshots(
      const commons::Context& ctx) override {
    return base_->GetPeerSnapshots(ctx);
  }
  commons::Status UpdateBundle(const commons::Context& ctx,
                               common::bundles::InternalBundleDescriptorPtr bundle) override {
    return base_->UpdateBundle(ctx, std::move(bundle));
  }
  commons::Status UpdateDynamicConfig(const commons::Context& ctx,
                                      const common::config::ClientConfig& config) override {
    return base_->UpdateDynamicConfig(ctx, config);
  }
  void UpdatePeersAvailable(const commons::Context& ctx,
                            std::vector<common::model::peer_tracking::PeerSnapshot> p) override {
    base_->UpdatePeersAvailable(ctx, std::move(p));
  }

 private:
  const common::bridge::LeanTrackerServicePtr base_ = common::bridge::NewDefaultLeanTrackerService();
};

class TrackerTestBase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = TestPki::Create();
    ASSERT_TRUE(pki) << pki.error().message();
    suitePki_ = *pki;
  }
  static void TearDownTestSuite() { suitePki_.reset(); }

  void SetUp() override {
    pki_ = suitePki_;
    StartTracker();
  }

  void StartTracker() {
    tracker_ = FakeTracker::Start(pki_);
    ASSERT_NE(tracker_, nullptr);
  }

  std::string CertificatesFolder() const { return home_.Path() + "/var/etc/security/certs"; }

  // Both listeners, the join key of the PKI, the certificates folder in the product home and a
  // selfGrpcAddress of localhost.
  config::ClientConfigBuilder Builder() const {
    config::ClientConfigBuilder b;
    b.ServiceHome(home_.Home())
        .TrackerUrl(tracker_->TlsAddress())
        .TrackerInitialConnectionUrl(tracker_->PlainAddress())
        .JoinKey(pki_->JoinKey())
        .CertificatesFolderPath(CertificatesFolder())
        .SelfGrpcAddress("localhost:" + std::to_string(tracker_->TlsPort() + 1));
    return b;
  }

  config::ServicePtr NewConfigService(const config::ClientConfigBuilder& b) {
    return config::NewService(bearer_, b.Build());
  }

  // A TLS channel to the tracker trusting the test CA alone (the tests' own, not the code's).
  std::shared_ptr<grpc::Channel> TrustedTlsChannel() const {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = pki_->CaPem();
    return grpc::CreateChannel(tracker_->TlsAddress(), grpc::SslCredentials(tls));
  }

  std::shared_ptr<com::tarvos::p2p::v1::tracker::PeerJoinResource::StubInterface> JoinStub() const {
    return com::tarvos::p2p::v1::tracker::PeerJoinResource::NewStub(TrustedTlsChannel());
  }

  config::testutil::RecordingLogger& Log() { return *bearer_.logger; }

  static inline std::shared_ptr<TestPki> suitePki_;
  std::shared_ptr<TestPki> pki_;
  config::testutil::TempPeerHome home_;
  config::testutil::RecordingBearer bearer_;
  std::unique_ptr<FakeTracker> tracker_;
  commons::Context ctx_ = commons::Context::Background();
};

}  // namespace p2p::client::testing
