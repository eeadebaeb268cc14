// What both ends of the root-certificate exchange compute alike, below the join-key token
// functions of key_util.
//
// The serving side checks the approve token with the join key's HMAC key (key_util derives it as
// for every join-key token): the signature, and "exp", "iat" and "nbf" in Unix seconds when the
// token carries them. The answer token's "public_key" claim holds the certificate's DER as padded
// standard base64; the calling side takes the verified claim text and opens it in two steps that
// fail apart, decode and then X.509 parse, so that it can log each failure on its own.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace commons::crypto::jws {
class HmacSecret;
}  // namespace commons::crypto::jws

namespace p2p::common::model::root_certificate {

// Ok when `token` is an HS256 token signed with `hmacKey` whose time claims, where present, hold at
// `nowSeconds` (exp not passed, iat and nbf not in the future). A text that is no token or a bad
// signature fails with the token module's error (commons::crypto::jws kinds); a signed token whose
// time claims do not hold fails with "token validation failed".
commons::Status VerifyApproveToken(std::string_view token,
                                   const commons::crypto::jws::HmacSecret& hmacKey,
                                   int64_t nowSeconds);

// The "public_key" claim text of an answer token for a DER certificate.
std::string EncodeCertificate(std::string_view der);
// The DER bytes of a "public_key" claim text: strict padded standard base64.
commons::Result<std::string> DecodeCertificate(std::string_view publicKeyText);
// Ok when `der` is exactly one DER-encoded X.509 certificate.
commons::Status ParseCertificate(std::string_view der);

}  // namespace p2p::common::model::root_certificate
