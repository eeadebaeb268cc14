#include "p2p/client/handler/proxy/forward/mitm/forgery_ca.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/client/handler/proxy/forward/mitm/certificate_testutil.h"

namespace p2p::client::forward::mitm {
namespace {

using testutil::CertificateFacts;
using testutil::InspectCertificate;

constexpr uint32_t kAllSevenUsages = KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION |
                                     KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT |
                                     KU_KEY_CERT_SIGN | KU_CRL_SIGN;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(ForgeryCaTest, RootCaCarriesTheHostOfItsUrlAndTheFixedFields) {
  struct Case {
    std::string url;
    std::string host;
    std::vector<std::string> ips;
  };
  const Case cases[] = {
      {"http://peer-7.example:8089", "peer-7.example", {}},
      {"http://10.0.0.5:8089", "10.0.0.5", {"10.0.0.5"}},
      {"https://[::1]:8089", "::1", {"::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto made = GenerateForgeryRootCa(c.url);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->key_pem.rfind("-----BEGIN ECDSA PRIVATE KEY-----\n", 0), 0u);
    auto f = InspectCertificate(made->certificate_pem, made->certificate_pem);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->serial_hex, "01");
    EXPECT_EQ(f->common_name, c.host);
    EXPECT_EQ(f->issuer_common_name, c.host);
    EXPECT_EQ(f->dns_names, std::vector<std::string>{c.host});
    EXPECT_EQ(f->ip_names, c.ips);
    EXPECT_TRUE(f->is_ca);
    EXPECT_EQ(f->path_length, 2);
    EXPECT_EQ(f->key_usage, kAllSevenUsages);
    EXPECT_EQ(f->not_after - f->not_before, 157680000);
    EXPECT_LE(std::abs(f->not_before - std::time(nullptr)), 60);
    EXPECT_EQ(f->key_curve, "secp521r1");
    EXPECT_EQ(f->signature_nid, NID_ecdsa_with_SHA512);
    EXPECT_TRUE(f->signed_by_issuer);
  }
  EXPECT_FALSE(GenerateForgeryRootCa("http://bad host:80/"));
  // A peer whose own address is not known yet still gets a CA, without names.
  auto nameless = GenerateForgeryRootCa("http://");
  ASSERT_TRUE(nameless) << nameless.error().message();
  auto f = InspectCertificate(nameless->certificate_pem, nameless->certificate_pem);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->common_name, "");
  EXPECT_TRUE(f->dns_names.empty());
  EXPECT_TRUE(f->signed_by_issuer);
}

TEST(ForgeryCaTest, ChildCertificatesAreFreshAndNameOneHost) {
  auto made = GenerateForgeryRootCa("http://127.0.0.1:8089");
  ASSERT_TRUE(made);
  auto ca = ParseForgeryCa(made->certificate_pem, made->key_pem);
  ASSERT_TRUE(ca) << ca.error().message();
  struct Case {
    std::string host;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
  };
  const Case cases[] = {
      {"registry.depotry.test", {"registry.depotry.test"}, {}},
      {"127.0.0.1", {}, {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::time_t now = std::time(nullptr);
    auto first = (*ca)->CreateChildCertificate(c.host);
    auto second = (*ca)->CreateChildCertificate(c.host);
    ASSERT_TRUE(first && second);
    auto f = InspectCertificate(first->certificate_pem, made->certificate_pem);
    auto g = InspectCertificate(second->certificate_pem, made->certificate_pem);
    ASSERT_TRUE(f && g);
    // The leaf alone, with a key of its own.
    EXPECT_EQ(first->certificate_pem.find("BEGIN CERTIFICATE"),
              first->certificate_pem.rfind("BEGIN CERTIFICATE"));
    EXPECT_NE(first->key_pem, second->key_pem);
    EXPECT_NE(f->serial_hex, g->serial_hex);
    EXPECT_LE(f->serial_hex.size(), 32u);
    EXPECT_EQ(f->common_name, c.host);
    EXPECT_EQ(f->dns_names, c.dns);
    EXPECT_EQ(f->ip_names, c.ips);
    EXPECT_EQ(f->issuer_common_name, "127.0.0.1");
    EXPECT_TRUE(f->signed_by_issuer);
    EXPECT_FALSE(f->is_ca);
    EXPECT_EQ(f->key_usage, kAllSevenUsages);
    EXPECT_LE(std::abs(f->not_before - (now - 3600)), 60);
    EXPECT_EQ(f->not_after - f->not_before, 24 * 3600);
    EXPECT_EQ(f->key_curve, "secp521r1");
    EXPECT_EQ(f->signature_nid, NID_ecdsa_with_SHA512);
  }
}

TEST(ForgeryCaTest, KeyLabelsAndMismatchedPairs) {
  auto made = GenerateForgeryRootCa("http://peer.example:8089");
  auto other = GenerateForgeryRootCa("http://peer.example:8089");
  ASSERT_TRUE(made && other);
  std::string ec_label = made->key_pem;
  for (const char* edge : {"BEGIN ", "END "}) {
    size_t at = ec_label.find(std::string(edge) + "ECDSA");
    ec_label.replace(at + std::strlen(edge), 5, "EC");
  }
  EXPECT_TRUE(ParseForgeryCa(made->certificate_pem, ec_label));
  // PKCS #8 under "PRIVATE KEY", as other tools write it.
  auto ca = ParseForgeryCa(made->certificate_pem, made->key_pem);
  ASSERT_TRUE(ca);
  auto leaf = (*ca)->CreateChildCertificate("x.example");  // its key PEM is PKCS #8
  ASSERT_TRUE(leaf);
  ASSERT_EQ(leaf->key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_TRUE(ParseForgeryCa(leaf->certificate_pem, leaf->key_pem));

  EXPECT_FALSE(ParseForgeryCa(made->certificate_pem, other->key_pem));
  EXPECT_FALSE(ParseForgeryCa(made->certificate_pem, "garbage"));
  EXPECT_FALSE(ParseForgeryCa("garbage", made->key_pem));
}

TEST(ForgeryCaTest, FilesAreMadeOnceOwnerOnlyAndRemadeWhenOneIsMissing) {
  commons::sysconfig::testutil::TempDir dir;
  const std::string folder = dir.path() + "/certs";
  const std::string cert_file = folder + "/tarvos_proxy.crt";
  const std::string key_file = folder + "/tarvos_proxy.key";
  auto ctx = commons::Context::Background();

  auto first = LoadOrCreateForgeryCa(ctx, folder, "http://10.1.2.3:8089");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(ModeOf(cert_file), 0600);
  EXPECT_EQ(ModeOf(key_file), 0600);
  EXPECT_EQ((*first)->CertificatePem(), ReadText(cert_file));
  const std::string fingerprint = InspectCertificate(ReadText(cert_file))->sha256_fingerprint;

  // A restart keeps the pair, whatever the address now is.
  auto again = LoadOrCreateForgeryCa(ctx, folder, "http://elsewhere:1");
  ASSERT_TRUE(again);
  EXPECT_EQ(InspectCertificate(ReadText(cert_file))->sha256_fingerprint, fingerprint);

  // A certificate without its key: a new pair, the old certificate replaced, 0600 again even
  // though the old file was readable by all.
  ASSERT_EQ(::chmod(cert_file.c_str(), 0644), 0);
  std::filesystem::remove(key_file);
  auto remade = LoadOrCreateForgeryCa(ctx, folder, "http://10.1.2.3:8089");
  ASSERT_TRUE(remade);
  EXPECT_NE(InspectCertificate(ReadText(cert_file))->sha256_fingerprint, fingerprint);
  EXPECT_EQ(ModeOf(cert_file), 0600);
  EXPECT_EQ(ModeOf(key_file), 0600);

  // Files that exist but do not make a pair are an error, never replaced.
  const std::string key_text = ReadText(key_file);
  std::ofstream(key_file, std::ios::trunc) << "not a key";
  EXPECT_FALSE(LoadOrCreateForgeryCa(ctx, folder, "http://10.1.2.3:8089"));
  EXPECT_EQ(ReadText(key_file), "not a key");
}

}  // namespace
}  // namespace p2p::client::forward::mitm
