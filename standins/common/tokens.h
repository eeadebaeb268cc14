// The stand-ins' own token checks, an independent oracle: never reuse the code under test here.
// What the stand-ins sign with: the token key (RSA, with its self-signed certificate) that signs
// access and download tokens, the test CA that signs servers' certificates, and the audience
// rule of access tokens. platform-sim and depotry-sim share one token key when both are given the
// same key file, so that one token certificate verifies the tokens of both.
//
// Thread safety: after construction everything is read-only and safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "standins/common/json_util.h"
#include "standins/common/pki.h"

namespace standins::common {

class TokenSigner {
 public:
  // A fresh RSA 2048 key.
  static commons::Result<std::unique_ptr<TokenSigner>> Generate(std::string common_name);
  // The RSA private key of a PEM file (PKCS #8 or PKCS #1).
  static commons::Result<std::unique_ptr<TokenSigner>> FromPemFile(const std::string& path,
                                                                   std::string common_name);

  EVP_PKEY* key() const { return key_.get(); }
  X509* certificate() const { return cert_.get(); }
  // Standard base64 of the certificate's DER, as the access service publishes it.
  const std::string& CertificateBase64() const { return cert_b64_; }

  // An RS256 token of the claims, header {"alg":"RS256","typ":"JWT"}.
  commons::Result<std::string> SignRs256(const Json& claims) const;
  // The claims of a token whose RS or PS signature this key made; checks no claim.
  commons::Result<Json> VerifiedClaims(std::string_view token) const;

 private:
  static commons::Result<std::unique_ptr<TokenSigner>> WithKey(PkeyPtr key,
                                                              std::string common_name);
  TokenSigner() = default;
  PkeyPtr key_;
  X509Ptr cert_;
  std::string cert_b64_;
};

class TestCa {
 public:
  static commons::Result<std::unique_ptr<TestCa>> Generate(std::string common_name);

  X509* certificate() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  const std::string& CertificateBase64() const { return cert_b64_; }

  // A server certificate for `subject` (an IP address or a DNS name) over the public key.
  commons::Result<X509Ptr> Issue(EVP_PKEY* public_key, std::string_view subject) const;
  // The same over standard base64 of the key's DER, as standard base64 of the PEM text (the
  // access service's certificate signing form). Refusals are kinds::kInvalidArgument.
  commons::Result<std::string> SignCertificate(std::string_view public_key_b64,
                                               std::string_view subject) const;

 private:
  TestCa() = default;
  PkeyPtr key_;
  X509Ptr cert_;
  std::string cert_b64_;
};

// Whether the claims' "aud" (a text or a list) admits the service "<type>@<instance>": an entry
// "*", or one that splits at "@" into exactly two parts, each equal to the service's or "*".
bool AudienceAdmits(const Json& claims, std::string_view type, std::string_view instance);

}  // namespace standins::common
