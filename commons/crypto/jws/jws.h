// Compact JSON Web Signatures: three segments of unpadded base64url ("header.payload.signature"),
// header and payload JSON objects.
//
//   auto key = jws::PublicKeyFromCertificateDer(der);
//   jws::ParseResult r = jws::Parse(token, *key);
//   if (!r.token) ...                    // invalid token: r.error has kind kInvalidToken
//   else if (r.error) ...                // bad signature: kBadSignature, claims still readable
//   else use(r.token->claims);           // valid
//
// Signatures are checked with the key the caller gives, whatever the header says (no "kid"
// lookup). With a public key, RS256/384/512 (PKCS #1 v1.5) and PS256/384/512 (PSS, MGF1 with the
// same hash, any salt length) need an RSA key, ES256/384/512 an EC key on P-256, P-384 or P-521
// respectively. HMAC has a key type of its own, HmacSecret: a public key is never used as an HMAC
// secret (whoever holds the certificate could otherwise forge tokens), so an HS* token checked
// with a public key, an algorithm that does not fit the key and "none" are bad signatures, as is
// any algorithm but HS* checked with a secret.
//
// Outcomes are told apart by kind, never by text. Parsing checks no claim (no "exp", no "nbf").
//
// Keys and tokens are immutable and safe to share between threads; a verification allocates
// only its own cipher context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "commons/base/error.h"

namespace commons::crypto::jws {

// The token does not verify under the key; its header and claims were parsed.
inline const ErrorKind kBadSignature{"bad signature", Code::kUnauthenticated};
// The token is not a compact JWS that this module reads: segment count, base64 (also one that
// spells its last character with bits beyond the data set: each token has one spelling), JSON, a
// header without a text "alg", or an "alg" the module does not offer.
inline const ErrorKind kInvalidToken{"invalid token", Code::kInvalidArgument};

enum class Curve { kP256, kP384, kP521 };

// An RSA or EC public key. A cheap, immutable handle; copies share the key.
class PublicKey {
 public:
  struct Rep;
  explicit PublicKey(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  const Rep& rep() const { return *rep_; }
  // "RSA", or "EC" and the curve ("EC P-256"), for messages.
  std::string Describe() const;

 private:
  std::shared_ptr<const Rep> rep_;
};

// The public key of a DER X.509 certificate.
Result<PublicKey> PublicKeyFromCertificateDer(std::string_view der);
// A DER or PEM ("BEGIN PUBLIC KEY") SubjectPublicKeyInfo.
Result<PublicKey> PublicKeyFromSpkiDer(std::string_view der);
Result<PublicKey> PublicKeyFromSpkiPem(std::string_view pem);
// RSA from the modulus and public exponent, big-endian unsigned bytes.
Result<PublicKey> RsaPublicKey(std::string_view modulus, std::string_view exponent);
// EC from the curve and the encoded point (SEC 1: 0x04, X, Y).
Result<PublicKey> EcPublicKey(Curve curve, std::string_view point);
// Every factory refuses bytes that are no key, and keys other than RSA and EC on the three curves,
// with kinds::kInvalidArgument.

// The raw bytes of an HMAC key.
class HmacSecret {
 public:
  explicit HmacSecret(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A decoded token. Header and claims are JSON objects, parsed once and shared, never changed.
struct Token {
  std::string raw;        // the compact text as received
  std::string alg;        // the header's "alg"
  std::string signature;  // the third segment as it stands (base64url)
  std::shared_ptr<const nlohmann::json> header;
  std::shared_ptr<const nlohmann::json> claims;
  std::string signature_bytes;  // the third segment decoded
  // "header.payload": the bytes the signature covers.
  std::string_view SigningInput() const;
};

// What Parse hands back, one of three:
//   valid          token set, error empty;
//   bad signature  token set, error of kind kBadSignature;
//   invalid token  token empty, error of kind kInvalidToken.
struct ParseResult {
  std::optional<Token> token;
  std::optional<Error> error;
  bool Valid() const { return token.has_value() && !error.has_value(); }
};

// Splits and decodes without looking at the signature; errors are kInvalidToken. For a caller that
// chooses the key from the header.
Result<Token> Decode(std::string_view compact);
// Ok, or kBadSignature.
Status VerifySignature(const Token& token, const PublicKey& key);
Status VerifySignature(const Token& token, const HmacSecret& secret);

ParseResult Parse(std::string_view compact, const PublicKey& key);
ParseResult Parse(std::string_view compact, const HmacSecret& secret);

// The compact token over the caller's header and claims texts, bytes kept as given, signed with
// HMAC-SHA256. The header is expected to name "HS256".
std::string SignHs256(std::string_view headerJson, std::string_view claimsJson,
                      const HmacSecret& secret);

}  // namespace commons::crypto::jws
