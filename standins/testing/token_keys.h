// Keys for tests of token checks: a token key (one RSA key and its self-signed certificate,
// written into a temporary folder, which goes with the object) that signs tokens with any
// claims, and a test CA that signs leaf certificates. Both stand-ins take the key file with
// --token-key, so that one certificate verifies the tokens of both.
//
//   auto key = TestTokenKey::Create();
//   auto token = (*key)->Mint({{"sub", "peer/10.0.0.5:8088"}, {"aud", {"tvmove@*"}}});
//   PlatformSimOptions{.token_key_file = (*key)->key_file()};
//
// Thread safety: read-only after Create; safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"
#include "standins/common/tokens.h"

namespace standins::testing {

class TestTokenKey {
 public:
  static commons::Result<std::unique_ptr<TestTokenKey>> Create();
  ~TestTokenKey();

  // The private key (PEM, PKCS #8) and the certificate (PEM).
  const std::string& key_file() const { return key_file_; }
  const std::string& certificate_file() const { return cert_file_; }
  // The certificate's DER bytes, and their standard base64 as the access service serves them.
  const std::string& certificate_der() const { return cert_der_; }
  const std::string& CertificateBase64() const { return signer_->CertificateBase64(); }
  // The public key's SubjectPublicKeyInfo DER.
  const std::string& public_key_der() const { return public_der_; }

  // An RS256 token of the claims as given (no claim added).
  commons::Result<std::string> Mint(const nlohmann::json& claims) const;
  // An HS256 token of the claims under `secret`, for tokens that must not verify.
  static std::string MintHs256(const nlohmann::json& claims, std::string_view secret);

  const common::TokenSigner& signer() const { return *signer_; }

 private:
  TestTokenKey() = default;
  std::filesystem::path dir_;
  std::string key_file_;
  std::string cert_file_;
  std::string cert_der_;
  std::string public_der_;
  std::unique_ptr<common::TokenSigner> signer_;
};

// A CA (RSA 2048, CA:TRUE) that signs leaf certificates for a public key and an IP or DNS
// subject.
commons::Result<std::unique_ptr<common::TestCa>> NewTestCa();

}  // namespace standins::testing
