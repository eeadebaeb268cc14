// The stand-ins' own JWS checks, an independent oracle: never reuse the code under test here.
// Compact JSON Web Signatures (RFC 7515) as JWTs use them: RS256/384/512 and PS256/384/512 over
// RSA keys, ES256/384/512 over EC keys on P-256/384/521, HS256/384/512 over a shared secret, and
// the unsigned "none".
//
//   auto token = SignCompact(header, claims, "RS256", {.rsa = key});
//   auto parsed = ParseCompact(*token);
//   if (parsed && VerifyRsa(*parsed, public_key)) ...
//
// Verification takes its algorithm from the header but only within the family the caller asks
// for: VerifyRsa never treats key bytes as an HMAC secret, and nothing verifies "none".
//
// Thread safety: stateless; safe from any thread (the keys are only read).
#pragma once

#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "standins/common/json_util.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace standins::common {

struct JwsKey {
  EVP_PKEY* rsa = nullptr;  // RS* and PS*: a private RSA key
  std::string secret{};       // HS*
  EVP_PKEY* ec = nullptr;   // ES*: a private EC key on the algorithm's curve
};

// The token of `header` and `claims` signed by `sign_alg` ("RS256" ... "none"). The header is
// written as given, so it may name another algorithm than the one that signed. ECDSA signatures
// are the fixed-width R and S that JWS carries.
commons::Result<std::string> SignCompact(const Json& header, const Json& claims,
                                         std::string_view sign_alg, const JwsKey& key);

struct ParsedJws {
  Json header;
  Json claims;
  std::string alg;            // the header's "alg" ("" when it is missing or not a text)
  std::string signing_input;  // the first two segments and the dot between them
  std::string signature;      // decoded
};

// Splits and decodes a compact token: three unpadded base64url segments, the first two JSON
// objects. Checks no signature.
commons::Result<ParsedJws> ParseCompact(std::string_view token);

// The signature checked with `public_key` (an RSA key) by the header's algorithm, which must be
// one of RS256/384/512 or PS256/384/512.
commons::Status VerifyRsa(const ParsedJws& jws, EVP_PKEY* public_key);

// The HMAC signature checked, in constant time, against `secret` with SHA-256; the header's
// "alg" must be exactly "HS256".
commons::Status VerifyHs256(const ParsedJws& jws, std::string_view secret);

// HMAC-SHA256 of `data` under `key`.
std::string HmacSha256(std::string_view key, std::string_view data);

}  // namespace standins::common
