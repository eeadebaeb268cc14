#include "p2p/client/handler/proxy/forward/mitm/forgery_ca.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/utils/osutil/fd.h"
#include "commons/utils/stringutil/stringutil.h"
#include "p2p/client/service/certificate/identity_files.h"

namespace p2p::client::forward::mitm {
namespace {

constexpr long kCaLifetimeSeconds = 1825L * 24 * 3600;  // 157,680,000
constexpr long kChildBackdateSeconds = 3600;
constexpr long kChildLifetimeSeconds = 24 * 3600;
constexpr int kPathLength = 2;
// digitalSignature .. cRLSign: the first seven bits of the key usage (value 127).
constexpr const char* kKeyUsage =
    "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement,"
    "keyCertSign,cRLSign";

struct OsslFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, OsslFree>;

// OpenSSL's queued errors after `what`, the queue emptied.
commons::Error CryptoError(std::string_view what) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  if (text.empty()) return commons::Errorf("%s failed", what);
  return commons::Errorf("%s: %s", what, text);
}

commons::Result<Owned<EVP_PKEY>> NewP521Key() {
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  if (!key) return commons::Unexpected(CryptoError("generate P-521 key"));
  return key;
}

bool AddExtension(X509* cert, X509V3_CTX* v3, int nid, const char* value) {
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, v3, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// The subject alternative names: `host` as a DNS name unless `dns` is false, and as an IP
// address when it is an IP literal.
bool AddAltNames(X509* cert, const std::string& host, bool dns) {
  if (host.empty()) return true;
  Owned<GENERAL_NAMES> names(GENERAL_NAMES_new());
  if (!names) return false;
  if (dns) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (!text || !name || ASN1_STRING_set(text, host.data(), static_cast<int>(host.size())) != 1) {
      ASN1_IA5STRING_free(text);
      GENERAL_NAME_free(name);
      return false;
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
      GENERAL_NAME_free(name);
      return false;
    }
  }
  if (IsIpLiteral(host)) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (!ip || !name) {
      ASN1_OCTET_STRING_free(ip);
      GENERAL_NAME_free(name);
      return false;
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
    if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
      GENERAL_NAME_free(name);
      return false;
    }
  }
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

struct CertificateFields {
  ASN1_INTEGER* serial;  // borrowed
  std::string common_name;
  bool dns_name;
  long not_before_offset;  // seconds from now
  long lifetime;
  bool ca;
};

// A certificate with `fields` for `key`, signed by `issuer_key` as `issuer` (null: self-issued).
commons::Result<Owned<X509>> SignCertificate(const CertificateFields& fields, EVP_PKEY* key,
                                             X509* issuer, EVP_PKEY* issuer_key) {
  Owned<X509> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(cert.get(), fields.serial) != 1) {
    return commons::Unexpected(CryptoError("new certificate"));
  }
  std::time_t now = std::time(nullptr);
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, fields.not_before_offset, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0,
                        fields.not_before_offset + fields.lifetime, &now)) {
    return commons::Unexpected(CryptoError("certificate validity"));
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // An empty common name is left out (an empty subject), as an empty attribute cannot be encoded.
  if ((!fields.common_name.empty() &&
       X509_NAME_add_entry_by_NID(
           subject, NID_commonName, MBSTRING_UTF8,
           reinterpret_cast<const unsigned char*>(fields.common_name.c_str()),
           static_cast<int>(fields.common_name.size()), -1, 0) != 1) ||
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return commons::Unexpected(CryptoError("certificate subject"));
  }
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string constraints = fields.ca
                                      ? commons::Sprintf("critical,CA:TRUE,pathlen:%d", kPathLength)
                                      : "critical,CA:FALSE";
  if (!AddExtension(cert.get(), &v3, NID_key_usage, kKeyUsage) ||
      !AddExtension(cert.get(), &v3, NID_basic_constraints, constraints.c_str()) ||
      !AddExtension(cert.get(), &v3, NID_subject_key_identifier, "hash") ||
      (issuer && !AddExtension(cert.get(), &v3, NID_authority_key_identifier, "keyid")) ||
      !AddAltNames(cert.get(), fields.common_name, fields.dns_name)) {
    return commons::Unexpected(CryptoError("certificate extensions"));
  }
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha512()) <= 0) {
    return commons::Unexpected(CryptoError("sign certificate"));
  }
  return cert;
}

commons::Result<std::string> CertificateToPem(X509* cert) {
  Owned<BIO> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) {
    return commons::Unexpected(CryptoError("encode certificate"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The key's SEC 1 form (OpenSSL's traditional form of an EC key) in a PEM block `label`.
commons::Result<std::string> KeyToPem(EVP_PKEY* key, std::string_view label) {
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key, &der);
  if (n <= 0) return commons::Unexpected(CryptoError("encode private key"));
  Owned<BIO> out(BIO_new(BIO_s_mem()));
  const std::string name(label);
  int written = out ? PEM_write_bio(out.get(), name.c_str(), "", der, n) : 0;
  OPENSSL_free(der);
  if (written <= 0) return commons::Unexpected(CryptoError("encode private key"));
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// The first PEM block's key, read whatever its label says, so that "ECDSA PRIVATE KEY" (which
// OpenSSL's key reader does not know) is read like "EC PRIVATE KEY".
commons::Result<Owned<EVP_PKEY>> ParseKeyPem(std::string_view pem) {
  Owned<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!in || PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
    return commons::Unexpected(CryptoError("read private key PEM"));
  }
  const std::string label(name);
  OPENSSL_free(name);
  OPENSSL_free(header);
  EVP_PKEY* key = nullptr;
  const unsigned char* p = data;
  if (label == kCaKeyPemLabel || label == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  } else if (label == "PRIVATE KEY") {
    key = d2i_AutoPrivateKey(nullptr, &p, len);
  }
  OPENSSL_free(data);
  if (!key) {
    if (label != kCaKeyPemLabel && label != "EC PRIVATE KEY" && label != "PRIVATE KEY") {
      return commons::Unexpected(commons::Errorf("unexpected private key PEM block %q", label));
    }
    return commons::Unexpected(CryptoError("parse private key"));
  }
  return Owned<EVP_PKEY>(key);
}

class ForgeryCaImpl final : public ForgeryCa {
 public:
  ForgeryCaImpl(Owned<X509> cert, Owned<EVP_PKEY> key, std::string pem)
      : cert_(std::move(cert)), key_(std::move(key)), pem_(std::move(pem)) {}

  const std::string& CertificatePem() const override { return pem_; }

  commons::Result<PemPair> CreateChildCertificate(std::string_view host) const override {
    auto random = commons::crypto::primitives::RandomBytes(16);
    if (!random) {
      return commons::Unexpected(
          commons::Errorf("failed to generate serial number: %s", random.error().message()));
    }
    Owned<BIGNUM> number(BN_bin2bn(reinterpret_cast<const unsigned char*>(random->data()),
                                   static_cast<int>(random->size()), nullptr));
    Owned<ASN1_INTEGER> serial(number ? BN_to_ASN1_INTEGER(number.get(), nullptr) : nullptr);
    if (!serial) return commons::Unexpected(CryptoError("failed to generate serial number"));
    auto key = NewP521Key();
    if (!key) return commons::Unexpected(key.error());
    const std::string name(host);
    CertificateFields fields{.serial = serial.get(),
                             .common_name = name,
                             .dns_name = !IsIpLiteral(name),
                             .not_before_offset = -kChildBackdateSeconds,
                             .lifetime = kChildLifetimeSeconds,
                             .ca = false};
    // X509's calls only read the issuer, from any number of threads at once.
    auto cert = SignCertificate(fields, key->get(), cert_.get(), key_.get());
    if (!cert) return commons::Unexpected(cert.error());
    auto cert_pem = CertificateToPem(cert->get());
    if (!cert_pem) return commons::Unexpected(cert_pem.error());
    Owned<BIO> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PrivateKey(out.get(), key->get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
      return commons::Unexpected(CryptoError("encode private key"));
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    return PemPair{.certificate_pem = std::move(*cert_pem),
                   .key_pem = std::string(data, static_cast<size_t>(size))};
  }

 private:
  const Owned<X509> cert_;
  const Owned<EVP_PKEY> key_;
  const std::string pem_;
};

// A file's content; nullopt when it does not exist.
commons::Result<std::optional<std::string>> ReadIfExists(const std::filesystem::path& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) return commons::Unexpected(commons::osutil::SysError("stat", path.string(), ec.value()));
  if (!exists) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return commons::Unexpected(commons::osutil::SysError("open", path.string(), errno));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return commons::Unexpected(commons::Errorf("read %s: failed", path.string()));
  return std::optional<std::string>(text.str());
}

}  // namespace

commons::Result<std::string> HostOfUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument, "parse %q: %s",
                                               url, parsed.error().message()));
  }
  return commons::stringutil::ToLowerAscii(parsed->host_address());
}

bool IsIpLiteral(std::string_view host) {
  const std::string text(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

commons::Result<PemPair> GenerateForgeryRootCa(std::string_view url) {
  auto host = HostOfUrl(url);
  if (!host) return commons::Unexpected(host.error());
  Owned<ASN1_INTEGER> serial(ASN1_INTEGER_new());
  if (!serial || ASN1_INTEGER_set(serial.get(), 1) != 1) {
    return commons::Unexpected(CryptoError("CA serial"));
  }
  auto key = NewP521Key();
  if (!key) return commons::Unexpected(key.error());
  CertificateFields fields{.serial = serial.get(),
                           .common_name = *host,
                           .dns_name = true,
                           .not_before_offset = 0,
                           .lifetime = kCaLifetimeSeconds,
                           .ca = true};
  auto cert = SignCertificate(fields, key->get(), nullptr, nullptr);
  if (!cert) return commons::Unexpected(cert.error());
  auto cert_pem = CertificateToPem(cert->get());
  if (!cert_pem) return commons::Unexpected(cert_pem.error());
  auto key_pem = KeyToPem(key->get(), kCaKeyPemLabel);
  if (!key_pem) return commons::Unexpected(key_pem.error());
  return PemPair{.certificate_pem = std::move(*cert_pem), .key_pem = std::move(*key_pem)};
}

commons::Result<ForgeryCaPtr> ParseForgeryCa(std::string_view certificate_pem,
                                             std::string_view key_pem) {
  ERR_clear_error();
  Owned<BIO> in(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  Owned<X509> cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return commons::Unexpected(CryptoError("parse CA certificate"));
  auto key = ParseKeyPem(key_pem);
  if (!key) return commons::Unexpected(key.error());
  if (X509_check_private_key(cert.get(), key->get()) != 1) {
    ERR_clear_error();
    return commons::Unexpected(commons::Errorf("private key does not match public key"));
  }
  auto pem = CertificateToPem(cert.get());
  if (!pem) return commons::Unexpected(pem.error());
  return ForgeryCaPtr(
      std::make_shared<ForgeryCaImpl>(std::move(cert), std::move(*key), std::move(*pem)));
}

commons::Result<ForgeryCaPtr> LoadOrCreateForgeryCa(const commons::Context& ctx,
                                                    const std::string& folder,
                                                    std::string_view self_http_url) {
  const std::filesystem::path cert_path = std::filesystem::path(folder) / kProxyCertificateFile;
  const std::filesystem::path key_path = std::filesystem::path(folder) / kProxyKeyFile;
  auto cert = ReadIfExists(cert_path);
  if (!cert) return commons::Unexpected(cert.error());
  auto key = ReadIfExists(key_path);
  if (!key) return commons::Unexpected(key.error());
  if (*cert && *key) {
    auto ca = ParseForgeryCa(**cert, **key);
    if (!ca) {
      return commons::Unexpected(
          commons::Errorf("load %s and %s: %w", cert_path.string(), key_path.string(), ca.error()));
    }
    return ca;
  }
  auto made = GenerateForgeryRootCa(self_http_url);
  if (!made) return commons::Unexpected(made.error());
  if (auto ok = p2p::client::certificate::EnsureCertificatesFolder(folder); !ok) {
    return commons::Unexpected(ok.error());
  }
  if (auto ok = p2p::client::certificate::WriteIdentityFile(ctx, folder, kProxyCertificateFile,
                                                            made->certificate_pem);
      !ok) {
    return commons::Unexpected(ok.error());
  }
  if (auto ok =
          p2p::client::certificate::WriteIdentityFile(ctx, folder, kProxyKeyFile, made->key_pem);
      !ok) {
    return commons::Unexpected(ok.error());
  }
  return ParseForgeryCa(made->certificate_pem, made->key_pem);
}

}  // namespace p2p::client::forward::mitm
