// OpenPGP keys that sign release-bundle tokens in tests: an RSA 2048 and an ECDSA P-256 primary
// key, made with librnp at first use (once per process, unprotected) and signing through OpenSSL
// with their secret numbers read back from librnp. The armoured public key is what a key map
// names by key id, as the standard base64 of its text.
//
//   const auto& key = OpenPgpKey::Rsa2048();
//   KidToKeyMap keys{{"k1", key.KeyMapValue()}};
//   auto token = key.Sign("k1", "PS256", claims);
//
// Thread safety: the keys are made under a once-guard and only read afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "standins/common/json_util.h"

namespace standins::testing {

class OpenPgpKey {
 public:
  // Both abort the test program when librnp or OpenSSL cannot make the key: no test could run.
  static const OpenPgpKey& Rsa2048();
  static const OpenPgpKey& EcdsaP256();

  ~OpenPgpKey();
  OpenPgpKey(const OpenPgpKey&) = delete;
  OpenPgpKey& operator=(const OpenPgpKey&) = delete;

  // "-----BEGIN PGP PUBLIC KEY BLOCK----- ..." of the primary key.
  const std::string& ArmoredPublicKey() const { return armored_; }
  // Standard padded base64 of the armoured text: a value of a configured key map.
  std::string KeyMapValue() const;

  // The compact token of `claims` under the header {"alg": alg, "typ": "JWT", "kid": kid}, signed
  // by `alg` with this key (RS*/PS* need the RSA key, ES* the ECDSA key).
  commons::Result<std::string> Sign(std::string_view kid, std::string_view alg,
                                    const common::Json& claims) const;
  // The same with a header of the caller's own, written as given.
  commons::Result<std::string> SignWithHeader(const common::Json& header, std::string_view alg,
                                              const common::Json& claims) const;

  struct Private;

 private:
  OpenPgpKey(std::string armored, std::unique_ptr<Private> key);
  static std::unique_ptr<OpenPgpKey> Make(std::string_view description);

  std::string armored_;
  std::unique_ptr<Private> key_;
};

}  // namespace standins::testing
