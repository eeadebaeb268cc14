#include "p2p/client/application/grpc_server.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "access/client/tokens/certificate_service.h"
#include "commons/crypto/primitives.h"
#include "p2p/client/global/config/config_testutil.h"

namespace p2p::client::application {
namespace {

TEST(ListenAddress, PortOnAllInterfacesOrAClearRefusal) {
  struct Case {
    std::string self;
    std::string listen;  // empty: refused
  } cases[] = {
      {"localhost:8088", "0.0.0.0:8088"},
      {"10.1.2.3:9000", "0.0.0.0:9000"},
      {"peer.example", "peer.example"},  // no colon: as it is
      {"[fe80::1]:8088", "[::]:8088"},
      {"[::1]:7", "[::]:7"},
      {"fe80::1", ""},  // a bare IPv6 literal names no port
      {"fe80::1:8088", ""},
      {"[fe80::1]", ""},
      {"[fe80::1]:", ""},
      {"host:", ""},  // "0.0.0.0:" would listen on a random port
  };
  for (const Case& c : cases) {
    auto got = ListenAddress(c.self);
    if (c.listen.empty()) {
      EXPECT_FALSE(got) << c.self << " -> " << *got;
    } else {
      ASSERT_TRUE(got) << c.self << ": " << got.error().message();
      EXPECT_EQ(*got, c.listen) << c.self;
    }
  }
}

// A self-signed certificate over the PKCS #1 DER key; empty on failure.
std::string SelfSignedPem(const std::string& pkcs1Der) {
  const auto* p = reinterpret_cast<const unsigned char*>(pkcs1Der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(pkcs1Der.size())), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return "";
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), cert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, size_t(len));
}

class ScriptedSigning final : public certificate::SigningService {
 public:
  explicit ScriptedSigning(commons::Result<certificate::SignedCertificate> answer)
      : answer_(std::move(answer)) {}
  commons::Result<certificate::SignedCertificate> GenerateSignedCertificate(
      const commons::Context&, certificate::PeerJoinClient&) override {
    return answer_;
  }

 private:
  commons::Result<certificate::SignedCertificate> answer_;
};

// Every start failure ends the process with its line, before anything is registered or listens.
TEST(InitGrpcSecureServerForPeerDeathTest, StartFailuresEndTheProcessWithTheirLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  config::testutil::TempPeerHome home;
  const std::string folder = home.Path() + "/certs";
  // Never called: the scripted signing answers by itself.
  auto noJoin = com::tarvos::p2p::v1::tracker::PeerJoinResource::NewStub(
      grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));
  // The start-up runs on a task of its own: the panic that the peer's loggers raise is caught by
  // nothing and ends the process, as it does in the peer.
  auto start = [&](commons::Result<certificate::SignedCertificate> answer, std::string folderPath) {
    std::thread([&] {
      config::testutil::RecordingLogger logger;
      ScriptedSigning signing(std::move(answer));
      bool registered = false;
      (void)InitGrpcSecureServerForPeer(commons::Context::Background(), logger, signing, *noJoin,
                                        folderPath, [&](PeerGrpcServer&) { registered = true; });
      ADD_FAILURE() << "no panic; registered: " << registered;
    }).join();
  };

  EXPECT_DEATH(start(commons::Unexpected(commons::Errorf("tracker said no")), folder),
               "Failed to generate certificate tracker said no");
  EXPECT_DEATH(start(certificate::SignedCertificate{"not base64!", "key"}, folder),
               "Failed to decode certificate ");

  // The certificates folder lies below a regular file: nothing can be created there.
  const std::string blocker = home.Path() + "/blocker";
  std::ofstream(blocker) << "x";
  const std::string pemBase64 = commons::crypto::primitives::Base64StdEncode("-----BEGIN ...");
  EXPECT_DEATH(start(certificate::SignedCertificate{pemBase64, "key"}, blocker + "/certs"),
               "Failed to write proxy certificate ");
  EXPECT_FALSE(std::filesystem::exists(blocker + "/certs"));

  // A certificate with the key of another pair.
  auto certKey = access_client::tokens::GenerateTlsKeyPair();
  auto otherKey = access_client::tokens::GenerateTlsKeyPair();
  ASSERT_TRUE(certKey && otherKey);
  const std::string certificatePem = SelfSignedPem(certKey->PrivateKey);
  ASSERT_FALSE(certificatePem.empty());
  EXPECT_DEATH(
      start(
          certificate::SignedCertificate{
              commons::crypto::primitives::Base64StdEncode(certificatePem), otherKey->PrivateKey},
          folder),
      "Failed to encode certificate to pem format ");
}

}  // namespace
}  // namespace p2p::client::application
