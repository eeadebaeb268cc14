// Tokens signed with the peer network's join key: HS256 compact JWS whose HMAC key is the
// decoded join key padded to a multiple of 32 bytes, whose header is exactly
// {"alg":"HS256","kid":"<key id>","typ":"JWT"} and whose claims count time in milliseconds.
//
//   auto token = CreateTokenWithSignedPayload(CertificateClaims{...}, joinKey);
//   auto key = GetPaddedJoinKey(ctx, joinKey);
//   auto claims = ExtractClaimsFromToken(*token, *key);
//
// Signing and checking derive the key the same way (HexDecodeAndPad with block 32), so a token
// signed with any join key verifies with the same key; for the generated 16-byte keys this is
// also the key that Pkcs7 gives. An empty join key is refused by both sides: it would make a key
// that anyone can compute.
//
// Pure functions of their arguments and the clock; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "access/client/join/join_key.h"
#include "commons/base/context.h"
#include "commons/base/error.h"

namespace p2p::common::join {

using access_client::join::JoinClaims;

// The claims of certificate tokens; JSON members in this order, each left out when empty or zero
// (no member at all gives "{}"). Parsing checks neither "exp" nor "iat".
struct CertificateClaims {
  int64_t ExpiresAt = 0;       // "exp", milliseconds
  int64_t IssuedAt = 0;        // "iat", milliseconds
  std::string Certificate{};     // "public_key"
  std::string SubjectIpOrDns{};  // "subject_ip_or_dns"

  std::string ToJson() const;
  bool operator==(const CertificateClaims&) const = default;
};

// 16 bytes of the system's secure random source as 32 lower-case hexadecimal characters. A
// failing random source ends the process ("failed to generate test key").
std::string GenerateJoinKey();

// The compact token over the claims' JSON, signed with the join key. The signing key's error (a
// key that is empty, of odd length or not hexadecimal) comes first, then the key id's.
commons::Result<std::string> SignClaimsJson(std::string_view claimsJson, std::string_view joinKey);

template <class Claims>
commons::Result<std::string> CreateTokenWithSignedPayload(const Claims& claims,
                                                          std::string_view joinKey) {
  return SignClaimsJson(claims.ToJson(), joinKey);
}

// Appends n bytes of value n, n = 32 - (length mod 32): between 1 and 32 bytes, always.
std::string Pkcs7(std::string_view bytes);

// The HMAC key that checks tokens of the join key: the same key that signs them. An empty key,
// an odd length or a non-hexadecimal character is an error. The context is not used.
commons::Result<std::string> GetPaddedJoinKey(const commons::Context& ctx, std::string_view joinKey);

// The claims of a certificate token whose signature verifies with `key` as HMAC secret (so only
// HS256, HS384 and HS512 tokens can verify). The JWS parser's error is returned unchanged; claims
// of the wrong JSON type are an error; an empty key is refused.
commons::Result<CertificateClaims> ExtractClaimsFromToken(std::string_view token,
                                                          std::string_view key);
// The same for a join token, whose expiry is then tested by VerifyNotOutOfDate.
commons::Result<JoinClaims> ExtractJoinClaimsFromToken(std::string_view token,
                                                       std::string_view key);

using MillisClock = std::function<int64_t()>;

// Ok when "exp" lies after now (milliseconds); else "token expires at %d but verification faild
// at %d". A missing "exp" (0) always fails.
commons::Status VerifyNotOutOfDate(const JoinClaims& claims, const MillisClock& now = {});

}  // namespace p2p::common::join
