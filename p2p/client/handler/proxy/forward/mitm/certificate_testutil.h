// Test helper: the fields of a PEM certificate as OpenSSL parses them, so that tests check
// certificates by their content rather than by a tool's text layout.
#pragma once

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::client::forward::mitm::testutil {

struct CertificateFacts {
  std::string serial_hex;
  std::string common_name;
  std::string issuer_common_name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_names;  // as inet_ntop writes them
  bool is_ca = false;
  long path_length = -1;
  uint32_t key_usage = 0;
  std::time_t not_before = 0;
  std::time_t not_after = 0;
  std::string key_curve;  // "secp521r1" (P-521)
  int key_bits = 0;
  int signature_nid = 0;
  std::string sha256_fingerprint;  // hex of the DER's SHA-256
  bool signed_by_issuer = false;   // checked against `issuer_pem` when given
};

inline std::time_t AsnTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return timegm(&tm);
}

inline std::string NameEntry(X509_NAME* name) {
  char buf[512] = {};
  int n = X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The first certificate of `pem`; nullopt when it does not parse.
inline std::optional<CertificateFacts> InspectCertificate(std::string_view pem,
                                                          std::string_view issuer_pem = {}) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (!cert) return std::nullopt;
  CertificateFacts f;
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(serial);
  f.serial_hex = hex;
  OPENSSL_free(hex);
  BN_free(serial);
  f.common_name = NameEntry(X509_get_subject_name(cert));
  f.issuer_common_name = NameEntry(X509_get_issuer_name(cert));
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      f.dns_names.emplace_back(
          reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
          static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
    } else if (name->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(name->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = {};
      if (len == 4 || len == 16) {
        inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), text,
                  sizeof text);
      }
      f.ip_names.emplace_back(text);
    }
  }
  GENERAL_NAMES_free(names);
  auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  if (constraints) {
    f.is_ca = constraints->ca != 0;
    if (constraints->pathlen) f.path_length = ASN1_INTEGER_get(constraints->pathlen);
    BASIC_CONSTRAINTS_free(constraints);
  }
  f.key_usage = X509_get_key_usage(cert);
  f.not_before = AsnTime(X509_get0_notBefore(cert));
  f.not_after = AsnTime(X509_get0_notAfter(cert));
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) f.key_curve = group;
    f.key_bits = EVP_PKEY_get_bits(key);
  }
  f.signature_nid = X509_get_signature_nid(cert);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  X509_digest(cert, EVP_sha256(), digest, &digest_len);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < digest_len; ++i) {
    f.sha256_fingerprint += kHex[digest[i] >> 4];
    f.sha256_fingerprint += kHex[digest[i] & 15];
  }
  if (!issuer_pem.empty()) {
    BIO* issuer_in = BIO_new_mem_buf(issuer_pem.data(), static_cast<int>(issuer_pem.size()));
    X509* issuer = PEM_read_bio_X509(issuer_in, nullptr, nullptr, nullptr);
    BIO_free(issuer_in);
    f.signed_by_issuer = issuer && X509_verify(cert, X509_get0_pubkey(issuer)) == 1 &&
                         X509_check_issued(issuer, cert) == X509_V_OK;
    X509_free(issuer);
  }
  X509_free(cert);
  return f;
}

}  // namespace p2p::client::forward::mitm::testutil
