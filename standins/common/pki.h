// Keys and X.509 certificates for the stand-ins, over OpenSSL 3: RSA keys, self-signed and issued
// certificates, and their DER and PEM forms. The stand-ins make their keys at start and keep them
// in memory.
//
// Thread safety: the functions are safe from any thread; a key or certificate may be read by
// several threads at once (OpenSSL's own rule for EVP_PKEY and X509 objects not being changed).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "commons/crypto/primitives.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace standins::common {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};
struct X509Free {
  void operator()(X509* cert) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

commons::Result<PkeyPtr> GenerateRsaKey(int bits);

// The key's SubjectPublicKeyInfo in DER, and back. Parsing takes every key type OpenSSL knows
// and fails on trailing bytes.
commons::Result<std::string> PublicKeyDer(EVP_PKEY* key);
commons::Result<PkeyPtr> ParsePublicKeyDer(std::string_view der);

// What a certificate says about its subject.
struct CertOptions {
  // Left out when empty or longer than X.509 allows (64 characters).
  std::string common_name{};
  std::chrono::seconds life{0};
  bool ca = false;
  // Key usage digital signature and key encipherment, extended key usage server authentication.
  bool server_auth = false;
  // An IPv4 or IPv6 address (an IP entry) or a DNS name (a DNS entry), checked by the caller;
  // empty for none.
  std::string ip_san{};
  std::string dns_san{};
};

// A certificate for `subject_key`, signed with SHA-256 by `issuer_key` as `issuer`, or
// self-signed when `issuer` is null. It is valid from a minute ago (for clocks a little behind)
// for `life`, but never past its issuer's end. The serial number is random.
commons::Result<X509Ptr> MakeCertificate(EVP_PKEY* subject_key, const CertOptions& options,
                                         X509* issuer, EVP_PKEY* issuer_key);

commons::Result<std::string> CertificateDer(X509* cert);
commons::Result<std::string> CertificatePem(X509* cert);

// Tests under access/ and p2p/ still name the encoder here; the one encoder is the commons one.
using commons::crypto::primitives::Base64StdEncode;

// The text of OpenSSL's last error (and clears its queue), for error messages.
std::string OpenSslError();

}  // namespace standins::common
