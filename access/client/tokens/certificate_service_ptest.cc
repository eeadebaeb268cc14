// The certificate service against platform-sim: signing at the sim's CA and the two certificate
// fetches, with the sim's journal to see what was sent.
#include "access/client/tokens/certificate_service.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include <gtest/gtest.h>

#include "access/client/models/access_errors.h"
#include "access/client/rest/client_base.h"
#include "access/client/testing/platform_sim_testutil.h"
#include "commons/base/context_testutil.h"
#include "commons/crypto/primitives.h"
#include "standins/common/pki.h"
#include "standins/testing/depotry_sim.h"

namespace access_client::tokens {
namespace {

using commons::crypto::primitives::Base64StdDecode;
using standins::testing::JournalHeader;

using commons::testutil::kBg;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr FromDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

X509Ptr FromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

class CertificateServiceTest : public testing::PlatformSimTest {
 protected:
  void SetUp() override {
    PlatformSimTest::SetUp();
    ResetCertificateService();
    rest::SetBaseClient(rest::NewAccessClientBase());
    auto admin = sim_->Join("tvmove@x", "n1");
    ASSERT_TRUE(admin) << admin.error().message();
    admin_ = *admin;
    ASSERT_TRUE(sim_->Reset());
  }
  void TearDown() override {
    ResetCertificateService();
    rest::ResetBaseClientForTest();
    PlatformSimTest::TearDown();
  }
  std::shared_ptr<CertificateService> Service(std::string admin) {
    return GetCertificateServiceInstance(
        join::NewCredentialsService("http://127.0.0.1:1", AccessUrl(), std::move(admin)));
  }

  std::string admin_;
};

TEST_F(CertificateServiceTest, ASignedCertificateNamesTheHostAndVerifiesUnderTheCa) {
  auto certs = Service(admin_);
  auto pair = certs->GenerateTlsKeyPair(kBg);
  ASSERT_TRUE(pair) << pair.error().message();
  auto reply = certs->CreateSignedCertificate(
      kBg, {standins::common::Base64StdEncode(pair->PublicKey), "tracker.example"});
  ASSERT_TRUE(reply) << reply.error().message();
  auto pem = Base64StdDecode(reply->SignedCertificate);
  ASSERT_TRUE(pem);
  X509Ptr cert = FromPem(*pem);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_check_host(cert.get(), "tracker.example", 0, 0, nullptr), 1);

  auto caText = certs->FindRootCA(kBg);
  ASSERT_TRUE(caText) << caText.error().message();
  auto caDer = Base64StdDecode(*caText);
  ASSERT_TRUE(caDer);
  X509Ptr ca = FromDer(*caDer);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(ca.get())), 1);

  // The certificate holds our key.
  const auto* p = reinterpret_cast<const unsigned char*>(pair->PublicKey.data());
  EVP_PKEY* ours = d2i_PUBKEY(nullptr, &p, static_cast<long>(pair->PublicKey.size()));
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), ours), 1);
  EVP_PKEY_free(ours);

  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 2u);
  const auto& sign = (*journal)[0];
  EXPECT_EQ(JournalHeader(sign, "Authorization"), "Bearer " + admin_);
  EXPECT_EQ(JournalHeader(sign, "Content-Type"), "application/json");
  EXPECT_EQ(JournalHeader((*journal)[1], "Authorization"), "Bearer " + admin_);
}

TEST_F(CertificateServiceTest, BothKeysAreAlwaysWrittenAndErrorsWrapTheReply) {
  auto certs = Service(admin_);
  // The sim refuses an empty key and subject with 400, after the request was journaled.
  auto empty = certs->CreateSignedCertificate(kBg, {});
  ASSERT_FALSE(empty);
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 1u);
  EXPECT_EQ((*journal)[0].value("body", ""), R"({"public_key":"","subject_ip_or_dns":""})");

  ASSERT_TRUE(sim_->AddFault({{"method", "POST"},
                              {"path", "/access/api/v1/registry/certificate/sign"},
                              {"status", 403},
                              {"body", R"({"errors":[{"code":"FORBIDDEN","message":"no"}]})"}}));
  auto refused = certs->CreateSignedCertificate(kBg, {"a2V5", "h"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("sign certificate request failed statusCode: 403,", 0),
            0u)
      << refused.error().message();
  const auto* errors = models::FindAccessErrors(refused.error());
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors->StatusCode, 403);
}

TEST_F(CertificateServiceTest, NoAdminTokenSendsNothing) {
  auto failed = Service("")->CreateSignedCertificate(kBg, {"a2V5", "h"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "access client missing admin token");
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->empty());
}

TEST_F(CertificateServiceTest, TheTokenCertificateIsFetchedWithoutAuthorization) {
  auto certs = Service(admin_);
  // Later calls with other credentials get the first instance.
  EXPECT_EQ(Service(""), certs);
  auto token = certs->FindTokenCA(kBg);
  ASSERT_TRUE(token) << token.error().message();
  auto der = Base64StdDecode(*token);
  ASSERT_TRUE(der);
  EXPECT_NE(FromDer(*der), nullptr);
  auto ca = certs->FindRootCA(kBg);
  ASSERT_TRUE(ca);
  EXPECT_NE(*ca, *token);
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 2u);
  EXPECT_EQ((*journal)[0].value("target", ""), "/access/api/v1/cert/root");
  EXPECT_FALSE(JournalHeader((*journal)[0], "Authorization"));
  EXPECT_EQ((*journal)[1].value("target", ""), "/access/api/v1/cert/ca");
  EXPECT_EQ(JournalHeader((*journal)[1], "Authorization"), "Bearer " + admin_);

  ASSERT_TRUE(
      sim_->AddFault({{"method", "GET"}, {"path", "/access/api/v1/cert/ca"}, {"status", 500}}));
  auto failed = certs->FindRootCA(kBg);
  ASSERT_FALSE(failed);
  ASSERT_NE(models::FindAccessErrors(failed.error()), nullptr);
  EXPECT_EQ(models::FindAccessErrors(failed.error())->StatusCode, 500);
}

}  // namespace
}  // namespace access_client::tokens
