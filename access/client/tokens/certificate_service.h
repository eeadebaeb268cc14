// The certificate service: TLS identities through the access service. It generates RSA key pairs
// locally, has a public key signed into a certificate for a host, and fetches the access
// service's CA certificate and token-signing certificate.
//
//   auto certs = GetCertificateServiceInstance(credentials);
//   auto pair = certs->GenerateTlsKeyPair(ctx);       // DER SubjectPublicKeyInfo, DER PKCS #1
//   auto signed = certs->CreateSignedCertificate(ctx, {Base64Std(pair->PublicKey), "host"});
//
// One instance per process: the first GetCertificateServiceInstance creates it and it keeps the
// credentials source of that call until ResetCertificateService (the access client's Close).
// Each request reads the source's current credentials and goes through the process-wide REST
// client under the caller's context; a request with the admin token answered 401 rejoins and is
// sent once more (join::CredentialsSource), nothing else is retried.
//
// Thread safety: the service keeps no state; every operation may be called from any task.
#pragma once

#include <memory>
#include <string>

#include "access/client/join/credentials.h"
#include "access/client/join/join.h"
#include "commons/base/context.h"
#include "commons/base/error.h"

namespace access_client::tokens {

// JSON keys "public_key" (standard base64 of the DER SubjectPublicKeyInfo) and
// "subject_ip_or_dns"; both always written.
struct SignCertificateRequest {
  std::string PublicKey;
  std::string SubjectIpOrDns;
};

// JSON key "signed_certificate": standard base64 of the PEM certificate.
struct SignCertificateResponse {
  std::string SignedCertificate;
};

struct TlsKeyPair {
  std::string PublicKey;   // DER SubjectPublicKeyInfo
  std::string PrivateKey;  // DER PKCS #1 RSAPrivateKey (not PKCS #8)
};

class CertificateService {
 public:
  virtual ~CertificateService() = default;

  // Errors: "access client missing admin token" (nothing is sent), "sign certificate request
  // failed <cause>" (an error reply's AccessErrors stays reachable).
  virtual commons::Result<SignCertificateResponse> CreateSignedCertificate(
      const commons::Context& ctx, const SignCertificateRequest& request) = 0;
  // The CA certificate's text, fetched with the admin token; the REST layer's error unchanged.
  virtual commons::Result<std::string> FindRootCA(const commons::Context& ctx) = 0;
  // The token-signing certificate's text (standard base64 of its DER), fetched without any
  // Authorization; the REST layer's error unchanged.
  virtual commons::Result<std::string> FindTokenCA(const commons::Context& ctx) = 0;
  // A new RSA-2048 key pair (two primes) from the system's secure random source. Errors:
  // "generating rsa key failed <cause>", "marshal rsa public key failed <cause>". The context
  // is not used.
  virtual commons::Result<TlsKeyPair> GenerateTlsKeyPair(const commons::Context& ctx) = 0;
};

std::shared_ptr<CertificateService> GetCertificateServiceInstance(
    join::CredentialsSource credentials);

// Forgets the process's instance; the next call creates a new one.
void ResetCertificateService();

// The key pair GenerateTlsKeyPair makes, for holders of no service (the offline peer).
commons::Result<TlsKeyPair> GenerateTlsKeyPair();

}  // namespace access_client::tokens
