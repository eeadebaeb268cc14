#include "p2p/common/os_certificate_provider/os_certificate_provider.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "standins/common/pki.h"

namespace p2p::common::os_certificate_provider {
namespace {

std::string NewCaPem(const std::string& name) {
  auto key = standins::common::GenerateRsaKey(2048);
  EXPECT_TRUE(key);
  auto cert = standins::common::MakeCertificate(
      key->get(), {.common_name = name, .life = std::chrono::hours(1), .ca = true}, nullptr,
      nullptr);
  EXPECT_TRUE(cert);
  return standins::common::CertificatePem(cert->get()).value();
}

TEST(InitOsPoolTest, LoadsTheDefaultLocationsOrGivesAnEmptyPool) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "os_pool_test";
  std::filesystem::create_directories(dir / "empty");
  std::string a = NewCaPem("a"), b = NewCaPem("b");
  std::ofstream(dir / "roots.pem") << a << b;
  auto logger = commons::log::NilLogger();
  setenv("SSL_CERT_DIR", (dir / "empty").c_str(), 1);

  setenv("SSL_CERT_FILE", (dir / "roots.pem").c_str(), 1);
  CertPool pool = InitOsPool(commons::Context::Background(), *logger);
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_EQ(pool.PemRoots(), a + b);
  X509_STORE* store = pool.NewX509Store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 2);
  X509_STORE_free(store);

  // The access root goes on top of the system roots once.
  std::string access = NewCaPem("access");
  EXPECT_TRUE(pool.AppendCertsFromPem(access));
  EXPECT_FALSE(pool.AppendCertsFromPem(access));
  EXPECT_FALSE(pool.AppendCertsFromPem("not a certificate"));
  EXPECT_EQ(pool.Size(), 3u);

  setenv("SSL_CERT_FILE", (dir / "absent.pem").c_str(), 1);
  EXPECT_EQ(InitOsPool(commons::Context::Background(), *logger).Size(), 0u);
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace p2p::common::os_certificate_provider
