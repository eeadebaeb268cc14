// The peer's identity against the real tracker in ferrant, over platform-sim's access service: the
// root CA from the plain listener, the token certificate over TLS, the join and a certificate
// signed by platform-sim's CA.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "access/client/facade/access_client.h"
#include "commons/base/channel.h"
#include "commons/crypto/primitives.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/service/certificate/certificate_service.h"
#include "p2p/client/service/certificate/identity_files.h"
#include "p2p/client/service/key/key_service.h"
#include "p2p/client/util/grpc_client.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "standins/testing/tracker_process_test.h"

namespace p2p::client::certificate {
namespace {

using namespace std::chrono_literals;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Owner = std::unique_ptr<X509, X509Free>;

X509Owner FromPem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  return X509Owner(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

class PeerIdentityProcessTest : public standins::testing::TrackerProcessTest {};

TEST_F(PeerIdentityProcessTest, ObtainsItsIdentityFromTheRealTracker) {
  standins::testing::TrackerNode* node = StartReadyNode({.force_insecure_server = false});
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->WaitForTrackerLog("Tracker is up and running")) << node->TrackerLog();
  auto record = fixture_->StoredRecord("p2p_join_key");
  ASSERT_TRUE(record) << record.error().message();
  ASSERT_TRUE(record->is_object() && (*record)["key"].is_string()) << record->dump();
  const std::string joinKey = (*record)["key"].get<std::string>();
  {
    // Until the tracker's join and root-certificate services are in the build, it answers every
    // one of their calls UNIMPLEMENTED; there is nothing to test against then.
    auto probe = tracker_pb::RootCertificateResource::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(node->insecure_port()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 30s);
    tracker_pb::GetRootCertificateResponse reply;
    grpc::Status status = probe->GetRootCertificate(&call, {}, &reply);
    if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
      GTEST_SKIP() << "the tracker in this build serves no root-certificate service";
    }
  }

  config::testutil::TempPeerHome home;
  config::testutil::RecordingBearer bearer;
  const std::string folder = home.Path() + "/var/etc/security/certs";
  auto config = config::NewService(
      bearer, config::ClientConfigBuilder()
                  .ServiceHome(home.Home())
                  .TrackerUrl(node->self_address())
                  .TrackerInitialConnectionUrl("127.0.0.1:" + std::to_string(node->insecure_port()))
                  .JoinKey(joinKey)
                  .CertificatesFolderPath(folder)
                  .SelfGrpcAddress("localhost:18088")
                  .Build());
  auto [ctx, cancel] = commons::WithTimeout(commons::Context::Background(), 60s);

  auto roots = NewCertificateService(
      ctx, bearer, *config,
      util::NewRootCertClientFactory(ctx, bearer.logger, config->GetConfig()->GetStaticConfig()));
  ASSERT_TRUE(roots) << roots.error().message();
  auto channel = util::InitGrpcTlsClient(ctx, *config, **roots, node->self_address());
  ASSERT_TRUE(channel) << channel.error().message();

  auto rootStub = tracker_pb::RootCertificateResource::NewStub(*channel);
  auto tokenCert = NewTokenCertificateProvider(ctx, *config, bearer, *rootStub);
  ASSERT_TRUE(tokenCert) << tokenCert.error().message();
  {
    // platform-sim publishes a certificate of its own over the shared token key.
    const auto* der = reinterpret_cast<const unsigned char*>((*tokenCert)->Get().data());
    X509Owner tokenX509(d2i_X509(nullptr, &der, long((*tokenCert)->Get().size())));
    ASSERT_NE(tokenX509, nullptr);
    unsigned char* spki = nullptr;
    int len = i2d_PUBKEY(X509_get0_pubkey(tokenX509.get()), &spki);
    ASSERT_GT(len, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(spki), size_t(len)),
              fixture_->token_key().public_key_der());
    OPENSSL_free(spki);
  }

  std::shared_ptr<tracker_pb::PeerJoinResource::StubInterface> joinStub =
      tracker_pb::PeerJoinResource::NewStub(*channel);
  auto keys = key::NewKeyService(bearer, *config, joinStub);
  commons::Channel<int> joined(1);
  auto [daemonCtx, stopDaemon] = commons::WithCancel(commons::Context::Background());
  std::thread daemon([&, daemonCtx = daemonCtx] {
    try {
      keys->JoinDaemon(daemonCtx, joined);
    } catch (const commons::PanicError&) {
      joined.Close();
    }
  });
  auto first = joined.Recv(ctx);
  keys->Close(ctx);
  daemon.join();
  ASSERT_TRUE(first) << first.error().message() << "\n" << node->TrackerLog();

  access_client::facade::ResetAccessClientInstancesForTest();
  auto access = p2p::common::access_wrapper::InitAccessClient((*tokenCert)->Get(),
                                                              *config->GetConfig(), bearer.logger);
  ASSERT_TRUE(access) << access.error().message();
  auto signedCert =
      NewSigningService(ctx, bearer, *config, *access)->GenerateSignedCertificate(ctx, *joinStub);
  ASSERT_TRUE(signedCert) << signedCert.error().message();
  ASSERT_TRUE(WritePeerIdentity(ctx, folder, signedCert->Certificate, signedCert->PrivateKey));

  auto caPem = fixture_->CaPem();
  ASSERT_TRUE(caPem) << caPem.error().message();
  auto ca = FromPem(*caPem);
  auto pem = DecodeSignedCertificate(signedCert->Certificate);
  ASSERT_TRUE(pem);
  auto cert = FromPem(*pem);
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(ca.get())), 1)
      << "signed by platform-sim's CA";
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  access_client::facade::ResetAccessClientInstancesForTest();
}

}  // namespace
}  // namespace p2p::client::certificate
