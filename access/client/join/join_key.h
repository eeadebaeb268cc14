// The installation's join key and the join request it signs.
//
// The join key is hexadecimal text. Its id is the first 6 lower-case hexadecimal digits of the
// SHA-256 of the decoded bytes; its HMAC key pads the decoded bytes to a multiple of 32 (see
// HexDecodeAndPad). The join request is an HS256 JWS whose header is exactly
// {"alg":"HS256","kid":"<key id>","typ":"JWT"} and whose claims are JoinClaims; the access service
// checks the signature over these bytes. Join tokens count time in milliseconds.
//
// Pure functions of their inputs (the clock is a parameter), safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace access_client::join {

// Block size of the signing-key padding.
inline constexpr size_t MinBytesLength = 32;
// How long a join token is valid.
inline constexpr int64_t kJoinTokenLifetimeMillis = 180000;

// Decodes hexadecimal text (either case) and pads it: n bytes gain p = (b - n mod b) mod b bytes
// of value p, so a multiple of b gains nothing; no bytes at all gain b bytes of value b. An odd
// length or a non-hexadecimal character is the decoder's error.
commons::Result<std::string> HexDecodeAndPad(std::string_view key, size_t blockSize);
// The key id, from the decoded key without padding.
commons::Result<std::string> GetKeyId(std::string_view joinKey);
// HexDecodeAndPad(joinKey, MinBytesLength): the HMAC key of tokens signed with the join key.
commons::Result<std::string> GetSigningKey(std::string_view joinKey);

// The claims of a join request; JSON members in this order, each left out when empty or zero.
struct JoinClaims {
  int64_t ExpiresAt = 0;  // "exp", milliseconds
  std::string Id;         // "jti"
  int64_t IssuedAt = 0;   // "iat", milliseconds
  std::string Issuer;     // "iss"
  std::string NodeId;     // "node_id"
  std::string ServiceId;  // "service_id"

  std::string ToJson() const;
};

// Claims issued at `nowMillis`, expiring kJoinTokenLifetimeMillis later, with the node id as
// "jti", "iss" and "node_id".
JoinClaims NewJoinClaims(std::string_view serviceId, std::string_view nodeId, int64_t nowMillis);

// The compact HS256 token over the claims text with the join key: signing key first, then key id,
// each failing with the decoder's error.
commons::Result<std::string> SignWithJoinKey(std::string_view claimsJson, std::string_view joinKey);

// The token a join request posts: NewJoinClaims signed with SignWithJoinKey.
commons::Result<std::string> CreateJoinRequestSignedPayload(std::string_view serviceId,
                                                            std::string_view nodeId,
                                                            std::string_view joinKey,
                                                            int64_t nowMillis);

}  // namespace access_client::join
