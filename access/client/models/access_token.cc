#include "access/client/models/access_token.h"

#include <nlohmann/json.hpp>

#include "commons/crypto/jws/jws.h"

namespace access_client::models {

commons::Result<JwtAccessToken> NewAccessToken(const commons::crypto::jws::Token* token) {
  if (token == nullptr) {
    return commons::Unexpected(commons::Error(commons::kinds::kInvalidArgument,
                                              "cant create JwtAccessToken for empty token"));
  }
  if (!token->claims || !token->claims->is_object()) {
    return commons::Unexpected(
        commons::Error(commons::kinds::kInvalidArgument,
                       "the received token claims are not of type Access Claims"));
  }
  JwtAccessToken out;
  out.claimsSet_ = token->claims;
  out.signedJwt_ = token->signature;
  out.tokenValue_ = token->raw;
  out.jwsHeader_ = token->header;
  return out;
}

std::string JwtAccessToken::GetTokenId() const { return ClaimString(*claimsSet_, "jti"); }
std::vector<std::string> JwtAccessToken::GetAudience() const {
  return ClaimStrings(*claimsSet_, "aud");
}
std::string JwtAccessToken::GetIssuer() const { return ClaimString(*claimsSet_, "iss"); }
std::string JwtAccessToken::GetSubject() const { return ClaimString(*claimsSet_, "sub"); }
std::string JwtAccessToken::GetScope() const { return ClaimString(*claimsSet_, "scp"); }
int64_t JwtAccessToken::GetExpiry() const { return ClaimInt(*claimsSet_, "exp").value_or(0); }
int64_t JwtAccessToken::GetIssuedAt() const { return ClaimInt(*claimsSet_, "iat").value_or(0); }
std::string JwtAccessToken::GetExtension() const { return ClaimString(*claimsSet_, "ext"); }

}  // namespace access_client::models
