// Token verification: whether an access token may be honoured by a service. A token must parse,
// be inside its time ("exp" a positive time not reached yet, "nbf" reached; a missing "exp" never
// expires), carry a signature of the token-signing key and name the service in its
// audience; a revocable token must still exist at the access service. Where the signature or the
// audience does not pass, the access service is asked and its answer decides.
//
//   auto checks = NewGrpcTokenServerChecks(channel);
//   models::VerifyResult r = VerifyTokenWithKey(ctx, token, key, serviceId, threshold, *checks);
//   if (r.IsInvalid()) ...   // r.VerificationError: a verdict, with FindVerificationError
//
// A refused token is a verdict (VerifyResult with a VerificationError), not an error: the
// functions here never fail. The time claims are judged before the signature (a token past its
// expiry, or with an "exp" that is no positive number, as Expired; one before its "nbf" as
// InvalidToken, "Token is not valid yet"); nothing is retried.
//
// Offline (VerifyTokenWithKeyWithoutServer) every server step fails at once, so a bad signature,
// an audience mismatch and a revocable token are all refused, and no input or output happens.
//
// Thread safety: every function may be called from any task. TokenVerificationMetadata publishes
// and clears its key atomically; keys and tokens are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "access/client/models/access_token.h"
#include "access/client/models/service_id.h"
#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/crypto/jws/jws.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace access_client::tokens {

using PublicKey = commons::crypto::jws::PublicKey;

enum class VerificationErrorTypes : int {
  None = 0,
  InvalidToken = 1,
  Expired = 2,
  InvalidSignature = 3,
  InvalidAudience = 4,
  Revoked = 5,
};

// The name: "None", "InvalidToken", ...; a number outside the list prints as the number.
std::string String(VerificationErrorTypes type);

// A token the local checks refused.
struct VerificationError {
  std::string Message;
  VerificationErrorTypes ErrType = VerificationErrorTypes::None;

  // "verification error - type [<name>] message [<message>]"
  std::string Error() const;
};

// A token the local checks sent to the access service, which did not accept it.
struct AccessServerTokenVerificationError {
  std::string Message;  // the server step's failure
  VerificationErrorTypes AccessClientError = VerificationErrorTypes::None;

  // "Access Server Error - previous err type [<name>] server error [<message>]"
  std::string Error() const;
};

// The errors that carry a verdict: their text is the record's Error(), the record the payload.
inline const commons::ErrorKind kVerificationError{"token verification",
                                                   commons::Code::kUnauthenticated};
commons::Error ToError(VerificationError err);
commons::Error ToError(AccessServerTokenVerificationError err);
// The record a verdict error carries, also through wraps; null for another error.
const VerificationError* FindVerificationError(const commons::Error& err);
const AccessServerTokenVerificationError* FindAccessServerError(const commons::Error& err);

// The key, threshold and bypass flag of a token service. The key is parsed once and shared by
// every verification; it is published and cleared atomically (a reader sees none or the whole
// key). The threshold and the flag never change.
class TokenVerificationMetadata {
 public:
  // No key, threshold 0, bypass clear: the key is fetched on first need, the threshold read
  // from the shared settings.
  TokenVerificationMetadata() = default;
  // The offline form: a key up front, a threshold in seconds and the flag that forbids asking
  // the access service anything.
  TokenVerificationMetadata(std::optional<PublicKey> key, int64_t revocableExpiryThreshold,
                            bool shouldBypassServer);

  std::shared_ptr<const PublicKey> AccessPublicKey() const;
  void SetAccessPublicKey(PublicKey key);
  void ClearAccessPublicKey();
  int64_t RevocableExpiryThreshold() const { return threshold_; }
  bool ShouldBypassServer() const { return bypass_; }

 private:
  // A lock rather than std::atomic<std::shared_ptr>: libstdc++ hides that one's lock from
  // ThreadSanitizer. The critical sections are a pointer copy.
  mutable std::mutex mu_;
  std::shared_ptr<const PublicKey> key_;
  int64_t threshold_ = 0;
  bool bypass_ = false;
};

using TokenVerificationMetadataPtr = std::shared_ptr<TokenVerificationMetadata>;

// What verification asks of the access service.
class TokenServerChecks {
 public:
  virtual ~TokenServerChecks() = default;
  // Ok when the access service accepts the token for the service ("type@instance").
  virtual commons::Status VerifyTokenWithServer(const commons::Context& ctx,
                                                const std::string& token,
                                                const models::ServiceId& serviceId) = 0;
  // Whether a token id is still known; the error is "failed to execute gRPC call Exists.
  // tokenId=<id>. The error is: <cause>".
  virtual commons::Result<bool> TokenExists(const commons::Context& ctx,
                                            const std::string& tokenId) = 0;
  // Ok when the token's "jti" still exists. Failures, whose text is the verdict's message:
  // "token revoked" (it does not, or the token has no "jti": then nothing is asked), "failed to
  // verify the token with the access server, err [<TokenExists error>]".
  virtual commons::Status VerifyNotRevoked(const commons::Context& ctx,
                                           const models::JwtAccessToken& token);
};

// The two RPCs over a connection: AuthenticationResource.VerifyToken and TokenResource.Exists,
// each on a cancellable child of the caller's context, without waiting for the connection to be
// ready. The connection adds the admin token and the trace id.
std::unique_ptr<TokenServerChecks> NewGrpcTokenServerChecks(std::shared_ptr<grpc::Channel> channel);
// Every step fails at once with "token verification with server is not supported in this flow".
TokenServerChecks& OfflineTokenServerChecks();

// The token with the signature checked under `key` (whatever the header names; HMAC and "none"
// never verify against a public key). Valid: the token. Bad signature: the token and the JWS
// module's kBadSignature error. Anything else (malformed, an algorithm not offered, claims that
// are no object): no token and the error.
std::pair<std::optional<models::JwtAccessToken>, std::optional<commons::Error>> ParseTokenWithKey(
    const PublicKey& key, std::string_view token);

// The verification with the access service asked where the local checks fail.
models::VerifyResult VerifyTokenWithKey(const commons::Context& ctx, const std::string& token,
                                        const PublicKey& key, const models::ServiceId& serviceId,
                                        int64_t threshold, TokenServerChecks& server);
// The verification with no server at all.
models::VerifyResult VerifyTokenWithKeyWithoutServer(const std::string& token, const PublicKey& key,
                                                     const models::ServiceId& serviceId,
                                                     int64_t threshold);

// The steps at a given time (Unix seconds); the two above call it with the clock's time.
models::VerifyResult VerifyTokenWithKeyAt(const commons::Context& ctx, const std::string& token,
                                          const PublicKey& key, const models::ServiceId& serviceId,
                                          int64_t threshold, TokenServerChecks& server,
                                          int64_t nowSeconds);

// An audience entry names the service: "*" (blanks around it trimmed), or exactly two parts at
// "@", each equal to the service's or "*".
bool VerifyTokenAudience(const models::JwtAccessToken& token, const models::ServiceId& serviceId);
// The "ext" flag {"revocable":true}, no expiry (exp 0), or a threshold of 0 or more that the
// lifetime exp - iat reaches.
bool IsTokenRevocable(int64_t exp, int64_t iat, const std::string& ext, int64_t threshold);

// The token-signing certificate's public key: standard padded base64 of a DER X.509 certificate.
commons::Result<PublicKey> PublicKeyFromCertificateText(std::string_view base64Der);

}  // namespace access_client::tokens
