// The peer's TLS gRPC server with a certificate signed through a FakeTracker, on 127.0.0.1, and
// clients that trust (or do not trust) the test CA.
#include "p2p/client/application/grpc_server.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "p2p/client/application/grpc_server_testutil.h"
#include "p2p/client/service/certificate/identity_files.h"

namespace p2p::client::application {
namespace {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using namespace std::chrono_literals;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t PermissionsOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// ExchangeAuth echoes the token's length, or, for the token "hang", waits until the call is
// cancelled (bounded, so that a broken stop fails the test instead of hanging it).
class EchoJoin final : public tracker_pb::PeerJoinResource::Service {
 public:
  grpc::Status ExchangeAuth(grpc::ServerContext* call,
                            const tracker_pb::ExchangeAuthRequest* request,
                            tracker_pb::ExchangeAuthResponse* reply) override {
    if (request->join_token() == "hang") {
      hanging = true;
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!call->IsCancelled() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "never cancelled");
    }
    reply->set_access_token(std::to_string(request->join_token().size()));
    return grpc::Status::OK;
  }
  std::atomic<bool> hanging{false};
};

class PeerGrpcServerTest : public testutil::PeerServerTestBase {
 protected:
  commons::Result<PeerGrpcServerPtr> InitEcho() {
    return Init(
        [](PeerGrpcServer& s) { ASSERT_TRUE(s.RegisterService(std::make_shared<EchoJoin>())); });
  }

  std::string Folder(std::string_view name) const {
    return CertificatesFolder() + "/" + std::string(name);
  }

  std::unique_ptr<tracker_pb::PeerJoinResource::Stub> Client(const std::string& roots) const {
    return tracker_pb::PeerJoinResource::NewStub(testutil::TlsChannel(port_, roots));
  }

  static grpc::Status Exchange(tracker_pb::PeerJoinResource::Stub& stub, std::string token,
                               std::string* answer = nullptr) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 15s);
    tracker_pb::ExchangeAuthRequest request;
    request.set_join_token(std::move(token));
    tracker_pb::ExchangeAuthResponse reply;
    grpc::Status status = stub.ExchangeAuth(&call, request, &reply);
    if (answer) *answer = reply.access_token();
    return status;
  }
};

TEST_F(PeerGrpcServerTest, WritesAFreshOwnerOnlyIdentityAtEveryStart) {
  std::filesystem::create_directories(CertificatesFolder());
  std::ofstream(Folder(certificate::kPeerKeyFile)) << "old key";
  ASSERT_EQ(::chmod(Folder(certificate::kPeerKeyFile).c_str(), 0644), 0);

  auto first = InitEcho();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(Log().Find(commons::log::Level::kInfo, "Setting up secure server").empty());
  EXPECT_EQ((*first)->Port(), 0) << "not serving yet";
  for (auto name : {certificate::kPeerCertificateFile, certificate::kPeerKeyFile}) {
    EXPECT_EQ(PermissionsOf(Folder(name)), 0600u) << name;
  }

  const std::string certPem = ReadWhole(Folder(certificate::kPeerCertificateFile));
  const std::string keyPem = ReadWhole(Folder(certificate::kPeerKeyFile));
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(certPem.data(), int(certPem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(pki_->Ca().certificate())), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);

  EXPECT_EQ(keyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "PKCS #8";
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(keyPem.data(), int(keyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

  (*first)->Stop();
  auto second = InitEcho();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(ReadWhole(Folder(certificate::kPeerKeyFile)), keyPem) << "a restart makes a new key";
  EXPECT_NE(ReadWhole(Folder(certificate::kPeerCertificateFile)), certPem);
}

TEST_F(PeerGrpcServerTest, ServesClientsThatTrustTheCaWithGrpcDefaultLimits) {
  auto service = std::make_shared<EchoJoin>();
  auto server = Serve(service);
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ((*server)->Port(), port_);
  EXPECT_FALSE((*server)->RegisterService(std::make_shared<EchoJoin>()))
      << "no service is added to a running server";

  auto trusting = Client(pki_->CaPem());
  std::string answer;
  grpc::Status status = Exchange(*trusting, "abc", &answer);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(answer, "3");
  // Up to gRPC's 4 MiB a request passes (no cap of the peer network here); above, it is refused.
  status = Exchange(*trusting, std::string(4 * 1024 * 1024 - 64, 'x'), &answer);
  EXPECT_TRUE(status.ok()) << status.error_message();
  status = Exchange(*trusting, std::string(5 * 1024 * 1024, 'x'));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();

  // Trusting something else than the test CA: the handshake fails.
  status = Exchange(*Client(pki_->ServerCertificatePem()), "abc");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
}

TEST_F(PeerGrpcServerTest, StopRefusesNewConnectionsAndEndsCallsInProgress) {
  auto service = std::make_shared<EchoJoin>();
  auto server = Serve(service);
  ASSERT_TRUE(server) << server.error().message();

  auto client = Client(pki_->CaPem());
  grpc::Status inProgress;
  std::thread caller([&] { inProgress = Exchange(*client, "hang"); });
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (!service->hanging && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(service->hanging);
  (*server)->Stop();
  caller.join();
  EXPECT_FALSE(inProgress.ok());
  EXPECT_NE(inProgress.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED)
      << "cancelled by the stop";

  grpc::Status late = Exchange(*Client(pki_->CaPem()), "abc");
  EXPECT_EQ(late.error_code(), grpc::StatusCode::UNAVAILABLE) << late.error_message();
  (*server)->Stop();  // idempotent
}

}  // namespace
}  // namespace p2p::client::application
