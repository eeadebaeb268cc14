// A parsed access token with its claim readers, and the verdict of a token verification.
//
// A JwtAccessToken is built once by NewAccessToken and only read afterwards; copies share the
// parsed header and claims, so it may be passed to and read by any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/client/models/claims.h"
#include "commons/base/error.h"

namespace commons::crypto::jws {
struct Token;
}  // namespace commons::crypto::jws

namespace access_client::models {

class JwtAccessToken {
 public:
  // The claims as the payload holds them; never null.
  const ClaimsPtr& ClaimsSet() const { return claimsSet_; }
  // The third segment (the signature) unchanged.
  const std::string& SignedJwt() const { return signedJwt_; }
  // The whole compact token as received.
  const std::string& TokenValue() const { return tokenValue_; }
  const ClaimsPtr& JwsHeader() const { return jwsHeader_; }

  // Readers of the claims "jti", "aud", "iss", "sub", "scp", "exp" (seconds), "iat" (seconds) and
  // "ext"; a claim that is missing or of another JSON type gives empty text, an empty list or 0.
  std::string GetTokenId() const;
  std::vector<std::string> GetAudience() const;
  std::string GetIssuer() const;
  std::string GetSubject() const;
  std::string GetScope() const;
  int64_t GetExpiry() const;
  int64_t GetIssuedAt() const;
  std::string GetExtension() const;

 private:
  friend commons::Result<JwtAccessToken> NewAccessToken(const commons::crypto::jws::Token* token);
  JwtAccessToken() = default;

  ClaimsPtr claimsSet_;
  std::string signedJwt_;
  std::string tokenValue_;
  ClaimsPtr jwsHeader_;
};

// The token over the parsed JWS: its claims object itself, not a copy. Errors: "cant create
// JwtAccessToken for empty token" (null), "the received token claims are not of type Access
// Claims" (claims missing or not a JSON object).
commons::Result<JwtAccessToken> NewAccessToken(const commons::crypto::jws::Token* token);

// Valid exactly when VerificationError is empty; an invalid verdict carries no token.
struct VerifyResult {
  std::optional<JwtAccessToken> Token;
  std::optional<commons::Error> VerificationError;

  bool IsValid() const { return !VerificationError.has_value(); }
  bool IsInvalid() const { return !IsValid(); }
};

}  // namespace access_client::models
