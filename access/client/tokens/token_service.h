// The token service: the access client's gateway to the access service's tokens. It creates
// tokens with the service's admin token, verifies tokens (token_verification.h), tells whether a
// verified token is an administrator's, and offers refresh, revocation, an existence check and
// parsing.
//
//   auto tokens = NewAccessTokenService(credentials, channels, configService, acl);
//   auto verdict = tokens->VerifyToken(ctx, bearer, ownServiceId);
//   if (!verdict) ...                        // verification could not run: an error
//   else if (verdict->IsInvalid()) ...       // a refused token: a verdict
//   else admit = tokens->IsAdminToken(ctx, *verdict);
//
// Two instances per process: the full service (a fresh verification metadata of its own, online,
// with the ACL for IsAdminToken) and the permission-less one, handed out as SlimTokenService,
// over the metadata its creator passes (the offline client's key, threshold and bypass flag).
// Each is created by the first call of its factory and kept, whatever later calls pass, until
// ResetTokenServices (the access client's Close).
//
// gRPC calls go over the connection that the channel source hands out for the caller's context,
// each on a cancellable child of that context and without waiting for the connection to be
// ready; the connection adds the admin token and the trace id. REST requests go through the
// process-wide REST client under the caller's context, with the credentials the source holds at
// the moment of the call; a revocation whose admin token is answered 401 rejoins and is sent once
// more (join::CredentialsSource). Nothing else is retried.
//
// Thread safety: every operation may be called from any task at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/client/join/credentials.h"
#include "access/client/join/join.h"
#include "access/client/models/access_token.h"
#include "access/client/models/service_id.h"
#include "access/client/models/token_values.h"
#include "access/client/system/config_service.h"
#include "access/client/tokens/token_verification.h"
#include "commons/base/context.h"
#include "commons/base/error.h"

namespace access_client::tokens {

// The process's connection to the access service for a caller: it may wait for the connection
// within the caller's context and fails when it cannot be had.
using GrpcChannelSource =
    std::function<commons::Result<std::shared_ptr<grpc::Channel>>(const commons::Context&)>;

// The administrator check of the permission cache, all that IsAdminToken asks of it.
class AdminAcl {
 public:
  virtual ~AdminAcl() = default;
  virtual commons::Result<bool> IsAdmin(const commons::Context& ctx, const std::string& userName,
                                        bool userPermissionsApply,
                                        const std::vector<std::string>& additionalGroupNames) = 0;
};

// A request for a token. JSON keys (the record's own form; CreateToken sends a gRPC message):
// "grant_type", "username", "scope", "refresh_token", "refreshable", "expires_in", "payload",
// "audience".
struct TokenRequest {
  std::string GrantType{};
  std::string UserName{};
  // Required: a request without it is refused before anything is sent.
  std::optional<models::TokenValues> Scope{};
  std::string RefreshToken{};
  bool Refreshable = false;
  // Seconds; sent when 0 or more, a negative value leaves the lifetime to the access service.
  int64_t ExpiresIn = 0;
  // Sent as the token extension; the token carries it as "ext".
  std::string Payload{};
  // Sent whenever present, also when empty.
  std::optional<models::TokenValues> Audience{};
};

struct TokenResponse {
  std::string TokenValue;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
  // One element: the reply's scope text as it came, not split.
  models::TokenValues Scope;
  std::string TokenType;
};

struct RevokeResponse {
  std::string Code;
  std::string Message;
  std::string Detail;
};

class SlimTokenService {
 public:
  virtual ~SlimTokenService() = default;

  // Errors: "failed to create token, service admin token does not exist" (nothing is dialled),
  // "failed to create token, no scope in the token request", "failed to create token, failed to
  // create gRPC client, err [<cause>]", "failed to create token, failed to execute gRPC call
  // CreateOrRefreshToken. The error is: <cause>".
  virtual commons::Result<TokenResponse> CreateToken(const commons::Context& ctx,
                                                     const TokenRequest& request) = 0;
  // The token with its signature checked (no expiry, audience or revocation check). A bad
  // signature gives the token and a verdict error InvalidSignature; a key that cannot be had
  // "failed parsing token, failed getting root public key, err [<cause>]"; another parse failure
  // its own error.
  virtual std::pair<std::optional<models::JwtAccessToken>, std::optional<commons::Error>>
  ParseToken(const commons::Context& ctx, const std::string& token) = 0;
  // Errors: "failed revoke token, failed to check if token is revoked, no admin token found",
  // "failed revoke token, could not check if token is revoked, err [<cause>]".
  virtual commons::Result<RevokeResponse> RevokeToken(const commons::Context& ctx,
                                                      const std::string& token) = 0;
  // A verdict, or an error when verification could not run: "failed verifying token, could not
  // fetch shared config from access, err [<cause>]", "... could not fetch the root public key,
  // err [<cause>]", "... failed to create gRPC client, err [<cause>]".
  virtual commons::Result<models::VerifyResult> VerifyToken(const commons::Context& ctx,
                                                            const std::string& token,
                                                            const models::ServiceId& serviceId) = 0;
};

class AccessTokenService : public SlimTokenService {
 public:
  // Errors: "token is invalid" (an invalid verdict; no claim is read), "couldn't parse scope
  // <cause>", the ACL's error for a user-scoped token.
  virtual commons::Result<bool> IsAdminToken(const commons::Context& ctx,
                                             const models::VerifyResult& verdict) = 0;
  // A refresh request for the parsed token: its subject, scope, extension and audience, and the
  // same lifetime the old token was given (exp - iat) when it had both claims, else the access
  // service's default.
  virtual commons::Result<TokenResponse> RefreshToken(const commons::Context& ctx,
                                                      const models::JwtAccessToken& token,
                                                      const std::string& refreshToken) = 0;
  // Errors: "failed to check if token exists, failed to create gRPC client, err [<cause>]",
  // "failed to execute gRPC call Exists. tokenId=<id>. The error is: <cause>".
  virtual commons::Result<bool> TokenExists(const commons::Context& ctx,
                                            const std::string& tokenId) = 0;
  // The key, threshold and flag this service verifies with; a rejoin clears its key.
  virtual TokenVerificationMetadata& VerificationMetadata() = 0;
};

// The process's full token service; the first call creates it (with a fresh metadata) from these
// arguments, later calls return it unchanged. A null ACL answers IsAdminToken for user-scoped
// tokens with an error.
std::shared_ptr<AccessTokenService> NewAccessTokenService(
    join::CredentialsSource credentials, GrpcChannelSource channels,
    std::shared_ptr<system::ConfigService> configService, std::shared_ptr<AdminAcl> acl);

// The process's permission-less token service over the given metadata (null: a fresh one).
std::shared_ptr<SlimTokenService> NewPermissionLessAccessTokenService(
    join::CredentialsSource credentials, TokenVerificationMetadataPtr metadata,
    GrpcChannelSource channels, std::shared_ptr<system::ConfigService> configService);

// The full service, or null when none was created since the last reset.
std::shared_ptr<AccessTokenService> CurrentAccessTokenService();

// Forgets both instances; the next factory call creates a new one. Holders keep theirs.
void ResetTokenServices();

}  // namespace access_client::tokens
