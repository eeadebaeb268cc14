#include "p2p/client/service/certificate/certificate_service.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "access/client/facade/access_client.h"
#include "commons/crypto/primitives.h"
#include "p2p/client/service/certificate/identity_files.h"
#include "p2p/client/testing/tracker_test_base.h"
#include "p2p/client/util/grpc_client.h"
#include "p2p/common/access_wrapper/access_wrapper.h"

namespace p2p::client::certificate {
namespace {

namespace fs = std::filesystem;
using commons::Result;
using commons::log::Level;
using p2p::client::testing::TestPki;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Deleter> ParsePem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  return std::unique_ptr<X509, X509Deleter>(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

class CertificateServiceTest : public p2p::client::testing::TrackerTestBase {
 protected:
  // The offline client of Offline is process-wide: the suites that follow bring their own keys.
  void TearDown() override { access_client::facade::ResetAccessClientInstancesForTest(); }

  Result<ClientCertificateServicePtr> LoadRoots(const config::ClientConfigBuilder& b) {
    config_ = NewConfigService(b);
    auto factory = util::NewRootCertClientFactory(ctx_, bearer_.logger,
                                                  config_->GetConfig()->GetStaticConfig());
    return NewCertificateService(ctx_, bearer_, *config_, factory);
  }

  // Runs `load` and returns the text of the panic it raised, empty when none.
  template <class F>
  std::string PanicOf(F&& load) {
    try {
      load();
    } catch (const commons::PanicError& e) {
      return e.what();
    }
    return "";
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = home_.Path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The peer's offline access client over a token certificate; one per process, so the previous
  // test's goes first.
  Result<p2p::common::access_wrapper::AccessWrapperPtr> Offline(const std::string& der) {
    access_client::facade::ResetAccessClientInstancesForTest();
    return p2p::common::access_wrapper::InitAccessClient(der, *config_->GetConfig(),
                                                         bearer_.logger);
  }

  config::ServicePtr config_;
};

TEST_F(CertificateServiceTest, ObtainsACompleteIdentityAndWritesOwnerOnlyFiles) {
  fs::create_directories(CertificatesFolder());
  for (auto name : {kAccessRootFile, kPeerCertificateFile, kPeerKeyFile}) {
    std::string path = CertificatesFolder() + "/" + std::string(name);
    std::ofstream(path) << "old";
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }

  auto roots = LoadRoots(Builder());
  ASSERT_TRUE(roots) << roots.error().message();
  EXPECT_EQ(tracker_->Calls("GetRootCertificate").size(), 1u);
  EXPECT_FALSE(tracker_->Calls("GetRootCertificate")[0].tls);

  auto channel = util::InitGrpcTlsClient(ctx_, *config_, **roots, tracker_->TlsAddress());
  ASSERT_TRUE(channel) << channel.error().message();
  auto rootStub = tracker_pb::RootCertificateResource::NewStub(*channel);
  auto tokenCert = NewTokenCertificateProvider(ctx_, *config_, bearer_, *rootStub);
  ASSERT_TRUE(tokenCert) << tokenCert.error().message();
  EXPECT_EQ((*tokenCert)->Get(), pki_->TokenKey().certificate_der());

  auto access = Offline((*tokenCert)->Get());
  ASSERT_TRUE(access) << access.error().message();
  auto signing = NewSigningService(ctx_, bearer_, *config_, *access);
  auto joinStub = tracker_pb::PeerJoinResource::NewStub(*channel);
  auto signedCert = signing->GenerateSignedCertificate(ctx_, *joinStub);
  ASSERT_TRUE(signedCert) << signedCert.error().message();
  ASSERT_TRUE(WritePeerIdentity(ctx_, CertificatesFolder(), signedCert->Certificate,
                                signedCert->PrivateKey));

  const std::string folder = CertificatesFolder();
  EXPECT_EQ(ReadText(folder + "/tarvos_access_root.crt"), pki_->CaPem());
  for (auto name : {kAccessRootFile, kPeerCertificateFile, kPeerKeyFile}) {
    EXPECT_EQ(ModeOf(folder + "/" + std::string(name)), 0600u) << name;
  }
  auto cert = ParsePem(ReadText(folder + "/tarvos_peer.crt"));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(pki_->Ca().certificate())), 1)
      << "issued by the test CA";
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);

  const std::string keyPem = ReadText(folder + "/tarvos_peer.key");
  EXPECT_EQ(keyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "PKCS #8";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyPem.data(), int(keyPem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

  // Every call went over the listener it belongs to; the certificate request names the host.
  auto sign = tracker_->Calls("SignCertificate");
  ASSERT_EQ(sign.size(), 1u);
  EXPECT_TRUE(sign[0].tls);
  EXPECT_TRUE(tracker_->Calls("GetTokensCertificate")[0].tls);
}

TEST_F(CertificateServiceTest, MissingCertificatesFolderIsCreatedOwnerOnly) {
  ASSERT_FALSE(fs::exists(CertificatesFolder()));
  auto roots = LoadRoots(Builder());
  ASSERT_TRUE(roots) << roots.error().message();
  EXPECT_EQ(ModeOf(CertificatesFolder()), 0700u);
  EXPECT_GT((*roots)->GetCertificatePool(ctx_).Size(), 0u);
  EXPECT_EQ(&(*roots)->GetCertificatePool(ctx_), &(*roots)->GetCertificatePool(ctx_));
}

TEST_F(CertificateServiceTest, RootCertificateFileDecidesWhetherTheTrackerIsAsked) {
  const std::string b64 = commons::crypto::primitives::Base64StdEncode(pki_->CaDer());
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: the file is missing
    size_t rootCalls;
    bool warning;
    const char* panic;  // empty: loads
  };
  const Case cases[] = {
      {"base64 with a trailing line feed", b64 + "\n", 0, false, ""},
      {"empty file", "", 1, false, ""},
      {"missing file", std::nullopt, 1, true, ""},
      {"PEM armour", pki_->CaPem(), 0, false, "Couldn't decode root certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartTracker();
    Log().Clear();
    std::string path = home_.Path() + "/root-" + std::to_string(&c - cases) + ".crt";
    if (c.content) std::ofstream(path, std::ios::binary) << *c.content;
    auto b = Builder();
    b.AccessRootCertificate(path);
    std::string panic = PanicOf([&] { (void)LoadRoots(b); });
    if (*c.panic == '\0') {
      EXPECT_EQ(panic, "");
      EXPECT_EQ(ReadText(CertificatesFolder() + "/tarvos_access_root.crt"), pki_->CaPem());
    } else {
      EXPECT_NE(panic.find(c.panic), std::string::npos) << panic;
    }
    EXPECT_EQ(tracker_->Calls("GetRootCertificate").size(), c.rootCalls);
    EXPECT_EQ(
        Log().Find(Level::kWarn, "Could not read from access root certificate path " + path).size(),
        c.warning ? 1u : 0u);
  }
}

TEST_F(CertificateServiceTest, LogsShortRootTextsWholeAndLongOnesByTheirEnds) {
  const std::string fifty(50, 'A');
  const std::string fiftyOne = "B" + fifty;
  for (const std::string& text : {fifty, fiftyOne}) {
    Log().Clear();
    auto b = Builder();
    b.AccessRootCertificate(WriteFile("short.crt", text));
    std::string panic = PanicOf([&] { (void)LoadRoots(b); });
    EXPECT_NE(panic.find("Couldn't decode root certificate"), std::string::npos) << panic;
    const std::string want = text.size() == 50
                                 ? "Using access root cert with length 50"
                                 : "Using access root cert " + text.substr(0, 50) + "..." + fifty;
    EXPECT_EQ(Log().Find(Level::kDebug, "Using access root cert"), std::vector<std::string>{want});
  }
  // Text that decodes but holds no certificate.
  Log().Clear();
  auto b = Builder();
  b.AccessRootCertificate(WriteFile("not-a-cert.crt", "AAAA"));
  std::string panic = PanicOf([&] { (void)LoadRoots(b); });
  EXPECT_EQ(panic.rfind("Failed to append pem certificate to the cert pool", 0), 0u) << panic;
}

TEST_F(CertificateServiceTest, FailedPlainFetchFallsBackToTlsOnceThenStops) {
  struct Case {
    const char* name;
    bool stopPlain;
    bool impostor;
  };
  for (const Case& c : {Case{"plain listener stopped", true, false},
                        Case{"answer signed with another join key", false, true}}) {
    SCOPED_TRACE(c.name);
    StartTracker();
    Log().Clear();
    if (c.stopPlain) tracker_->StopPlainListener();
    if (c.impostor) tracker_->SetAnswerJoinKey(std::string(32, 'a'));
    std::string panic = PanicOf([&] { (void)LoadRoots(Builder()); });
    EXPECT_NE(panic.find("error getting root certificate from Access"), std::string::npos) << panic;
    EXPECT_EQ(Log()
                  .Find(Level::kInfo, "Could not get root certificate from " +
                                          tracker_->PlainAddress() + " with insecure connection")
                  .size(),
              1u);
    // The second try trusts the system roots only, so the test CA's server is refused.
    EXPECT_EQ(tracker_->Calls("GetRootCertificate").size(), c.impostor ? 1u : 0u);
  }
}

TEST_F(CertificateServiceTest, MalformedJoinKeyStopsBeforeAnyCall) {
  for (const char* joinKey : {"", "xyz", "abc"}) {
    SCOPED_TRACE(joinKey);
    Log().Clear();
    auto b = Builder();
    b.JoinKey(joinKey);
    std::string panic = PanicOf([&] { (void)LoadRoots(b); });
    EXPECT_NE(panic.find("joinKey"), std::string::npos) << panic;
    if (*joinKey != '\0') {
      EXPECT_EQ(panic.find(joinKey), std::string::npos) << "never the value";
    }
    EXPECT_TRUE(tracker_->Calls().empty());
  }
}

TEST_F(CertificateServiceTest, SixtyFourDigitJoinKeyWorksEndToEnd) {
  auto pki = TestPki::Create(std::string(64, '7'));
  ASSERT_TRUE(pki) << pki.error().message();
  pki_ = *pki;
  StartTracker();
  auto roots = LoadRoots(Builder());
  ASSERT_TRUE(roots) << roots.error().message();
  auto channel = util::InitGrpcTlsClient(ctx_, *config_, **roots, tracker_->TlsAddress());
  ASSERT_TRUE(channel);
  auto rootStub = tracker_pb::RootCertificateResource::NewStub(*channel);
  auto tokenCert = NewTokenCertificateProvider(ctx_, *config_, bearer_, *rootStub);
  ASSERT_TRUE(tokenCert);
  auto access = Offline((*tokenCert)->Get());
  ASSERT_TRUE(access);
  auto joinStub = tracker_pb::PeerJoinResource::NewStub(*channel);
  auto signedCert = NewSigningService(ctx_, bearer_, *config_, *access)
                        ->GenerateSignedCertificate(ctx_, *joinStub);
  ASSERT_TRUE(signedCert) << signedCert.error().message();
}

TEST_F(CertificateServiceTest, RefusedSigningAndUnverifiableRepliesStop) {
  auto roots = LoadRoots(Builder());
  ASSERT_TRUE(roots);
  auto channel = util::InitGrpcTlsClient(ctx_, *config_, **roots, tracker_->TlsAddress());
  ASSERT_TRUE(channel);
  auto joinStub = tracker_pb::PeerJoinResource::NewStub(*channel);
  // Verified against the token certificate of another key: the reply cannot be trusted.
  auto otherKey = standins::testing::TestTokenKey::Create();
  ASSERT_TRUE(otherKey);
  auto access = Offline((*otherKey)->certificate_der());
  ASSERT_TRUE(access);
  auto signing = NewSigningService(ctx_, bearer_, *config_, *access);
  std::string panic = PanicOf([&] { (void)signing->GenerateSignedCertificate(ctx_, *joinStub); });
  EXPECT_NE(panic.find("Certificate response token is not valid: "), std::string::npos) << panic;

  tracker_->SetStatus("SignCertificate", grpc::Status(grpc::StatusCode::INTERNAL, "no CA"));
  panic = PanicOf([&] { (void)signing->GenerateSignedCertificate(ctx_, *joinStub); });
  EXPECT_NE(panic.find("Failed to sign certificate "), std::string::npos) << panic;
  EXPECT_NE(panic.find("no CA"), std::string::npos) << panic;
}

}  // namespace
}  // namespace p2p::client::certificate
