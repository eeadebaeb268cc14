// What both ends of the root-certificate exchange compute alike, over the join-key tokens of
// join_key.h:
//
//   caller                                   server
//   CreateApproveToken(joinKey, now) -> VerifyApproveTokenWithJoinKey(ctx, token, joinKey, now)
//   OpenAnswerToken(ctx, answer, joinKey) <- CreateAnswerToken(der, joinKey, nowMillis, lifetime)
//
// The approve token carries "iat" and a short "exp" in Unix seconds, so that a captured one opens
// the exchange only for minutes; the server checks its signature with the join key's HMAC key
// (derived as for every join-key token) and "exp", "iat" and "nbf" when the token carries them.
// The server still accepts an approve token without time claims: the request's wire form is a
// token over an empty claims set, and peers that send exactly that must keep getting the
// certificates; refusing them would cut those peers off at start-up. The answer token's
// "public_key" claim holds the certificate's DER as padded standard base64, "iat" and "exp" count
// milliseconds and are not checked by the caller. The caller opens it in three steps that fail
// apart (the verified claim text, its decode, the X.509 parse), so that it can log each failure on
// its own.
//
// Pure functions of their arguments, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"

namespace commons::crypto::jws {
class HmacSecret;
}  // namespace commons::crypto::jws

namespace p2p::common::join {

// Ok when `token` is an HS256 token signed with `hmacKey` whose time claims, where present, hold at
// `nowSeconds` (exp not passed, iat and nbf not in the future). A text that is no token or a bad
// signature fails with the token module's error (commons::crypto::jws kinds); a signed token whose
// time claims do not hold fails with "token validation failed".
commons::Status VerifyApproveToken(std::string_view token,
                                   const commons::crypto::jws::HmacSecret& hmacKey,
                                   int64_t nowSeconds);

// How long an approve token holds, and how far its "iat" lies before the time of issue so that a
// server whose clock is somewhat behind the caller's does not see it issued in the future.
inline constexpr std::chrono::seconds kApproveTokenLifetime = std::chrono::minutes(2);
inline constexpr std::chrono::seconds kApproveTokenClockSkew = std::chrono::seconds(30);

// The approve token: certificate claims with "iat" = nowSeconds - kApproveTokenClockSkew and
// "exp" = nowSeconds + kApproveTokenLifetime, signed with `joinKey`; the key's error otherwise.
commons::Result<std::string> CreateApproveToken(std::string_view joinKey, int64_t nowSeconds);

// VerifyApproveToken with the HMAC key of `joinKey`. A join key that yields no key (empty, not
// hexadecimal) fails with its own error before the token is looked at.
commons::Status VerifyApproveTokenWithJoinKey(const commons::Context& ctx, std::string_view token,
                                              std::string_view joinKey, int64_t nowSeconds);

// How long the server's answer tokens say they hold. The caller does not check it.
inline constexpr std::chrono::milliseconds kAnswerTokenLifetime = std::chrono::minutes(5);

// The answer token for a DER certificate: "exp" = nowMillis + lifetime, "iat" = nowMillis,
// "public_key" = EncodeCertificate(der), signed with `joinKey`.
commons::Result<std::string> CreateAnswerToken(std::string_view der, std::string_view joinKey,
                                               int64_t nowMillis,
                                               std::chrono::milliseconds lifetime);

// Which step of opening an answer token failed.
enum class AnswerStep {
  kExtract,  // the key derivation or the token's signature: no verified "public_key" text
  kDecode,   // the text is not strict padded standard base64
  kParse,    // the bytes are not one DER-encoded X.509 certificate
};

struct AnswerFailure {
  AnswerStep step;
  commons::Error error;
};

// The DER certificate of an answer token signed with `joinKey`, or the step that failed with the
// error of that step, unchanged.
tl::expected<std::string, AnswerFailure> OpenAnswerToken(const commons::Context& ctx,
                                                         std::string_view token,
                                                         std::string_view joinKey);

// The "public_key" claim text of an answer token for a DER certificate.
std::string EncodeCertificate(std::string_view der);
// The DER bytes of a "public_key" claim text: strict padded standard base64.
commons::Result<std::string> DecodeCertificate(std::string_view publicKeyText);
// Ok when `der` is exactly one DER-encoded X.509 certificate.
commons::Status ParseCertificate(std::string_view der);

}  // namespace p2p::common::join
