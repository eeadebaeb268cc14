// A test base for the peer's components that talk to the tracker: one test PKI for the whole
// suite, a FakeTracker per test, a product home of its own, a recording logger, and a builder
// configuration that names both listeners.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "commons/base/context.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/service/certificate/certificate_service.h"
#include "p2p/client/testing/fake_tracker.h"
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
