// The access service's keys and tokens: the installation's join check and the admin tokens it
// hands out, access tokens (RS256 JWTs signed with the token key, whose certificate the service
// publishes) with their verification, existence and revocation, test tokens minted from given
// claims, and the test CA that signs servers' certificates.
//
// Everything is made at start and kept in memory: the token key (RSA 2048, self-signed
// certificate; or the key of a given file) and the CA (RSA 2048, CA:TRUE) never leave the
// process but as certificates.
//
// A refused join, token or certificate request is an error of kind kUnauthenticated (join) or
// kInvalidArgument whose message says why; a token that verification refuses is a verdict.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "standins/common/json_util.h"
#include "standins/common/pki.h"
#include "standins/common/tokens.h"

namespace standins::platform {

using common::Json;

// The issuer of every token the sim signs.
inline constexpr std::string_view kIssuer = "platform-sim";

// The installation's join key: the hexadecimal text decoded; an empty key or bad hexadecimal is
// an error.
commons::Result<std::string> DecodeJoinKey(std::string_view hex);
// The HMAC key of join tokens: the key padded to a multiple of 32 bytes, each pad byte holding
// the pad's length (an empty key becomes 32 bytes of 32).
std::string PadJoinKey(std::string_view key);
// The join key's id: the first 6 lower-case hex digits of the SHA-256 of the unpadded key.
std::string JoinKeyId(std::string_view key);
// "<type>@<instance>", both non-empty runs of letters, digits, "_" and "-".
bool ValidServiceId(std::string_view id);

struct JoinGrant {
  std::string service_id{};
  std::string node_id{};
  std::string admin_token{};
};

// The fields of a token creation request.
struct TokenRequest {
  std::string grant_type{};
  std::optional<std::string> refresh_token{};
  std::string scope{};
  std::optional<std::string> username{};
  std::optional<std::string> audience{};
  std::optional<int64_t> expires_in{};
  bool refreshable = false;
  std::optional<std::string> token_extension{};
};

struct CreatedToken {
  std::string access_token{};
  std::optional<std::string> refresh_token{};
  int64_t expires_in = 0;
  std::string scope{};
  std::string token_type{};
};

struct Verdict {
  bool successful = false;
  std::string reason;
};

class TokenAuthority {
 public:
  // `join_key` is the decoded installation key; `token_key_file` a PEM file with the RSA key
  // that signs tokens, empty for a fresh key.
  static commons::Result<std::unique_ptr<TokenAuthority>> New(std::string join_key,
                                                              const std::string& token_key_file = {});

  // Checks a join token (compact JWS, HS256 with the padded key, the key's id, "exp" in
  // milliseconds ahead of `now_ms`, a valid "service_id") and mints a new admin token.
  commons::Result<JoinGrant> Join(std::string_view token, int64_t now_ms);
  bool AdminTokenLive(std::string_view token) const;
  // Every admin token issued so far is refused from now on.
  void InvalidateAdminTokens();

  commons::Result<CreatedToken> Create(const TokenRequest& request, int64_t now_s);
  // The four checks: an RS or PS signature by the token key, not expired, an audience entry that
  // admits `audience` ("<type>@<instance>"), a "jti" that was issued and is not revoked.
  Verdict Verify(std::string_view token, std::string_view audience, int64_t now_s) const;
  bool Exists(std::string_view jti) const;
  // False when the id was never issued.
  bool Revoke(std::string_view jti);

  // A token from a control request (the fixture documents its keys); the reply holds "token"
  // and "jti".
  commons::Result<Json> Mint(const Json& request, int64_t now_s);

  // Standard base64 of the DER of the token certificate and of the CA certificate.
  const std::string& TokenCertificateBase64() const { return signer_->CertificateBase64(); }
  const std::string& CaCertificateBase64() const { return ca_->CertificateBase64(); }
  // A server certificate for `subject` (an IP address or a DNS name) over the public key
  // (standard base64 of its DER), as standard base64 of its PEM text.
  commons::Result<std::string> SignCertificate(std::string_view public_key_b64,
                                               std::string_view subject) const;

 private:
  TokenAuthority() = default;
  commons::Result<std::string> NewId() const;
  commons::Result<EVP_PKEY*> OtherKey();

  std::string join_key_;
  std::string join_signing_key_;
  std::string join_key_id_;
  std::unique_ptr<common::TokenSigner> signer_;
  std::unique_ptr<common::TestCa> ca_;

  mutable std::mutex mu_;
  common::PkeyPtr other_key_;              // made on first use: a key the sim does not trust
  std::map<std::string, JoinGrant, std::less<>> admin_tokens_;
  std::map<std::string, bool, std::less<>> issued_;  // jti -> revoked
  std::set<std::string, std::less<>> refresh_tokens_;
};

}  // namespace standins::platform
