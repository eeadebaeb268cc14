// The administrator check of ferrant's configuration route over the process's access client:
// tokenService implements auth::TokenService through a TokenServiceClient.
//
//   auto tokens = getTokenService(internal, wrapper.GetAccessClient());   // once, at start-up
//   if (auto s = tokens->AssertToken(ctx, bearer); !s) ...                // per request: 403
//
// AssertToken, in order: the token is verified for ferrant's own service type and instance (an
// error: "token verification failed: <cause>"); a refused token gives "token verification error:
// <reason>"; the administrator check's error comes back unchanged; a token that is not an
// administrator's gives "user is not admin". The whole check runs on a task of its own under a
// deadline (kTokenCheckTimeout unless given) derived from the caller's context: the verification
// may wait on REST fetches that do not follow the context, and a request must still be answered
// at the deadline ("token verification failed: context deadline exceeded"); the abandoned check
// runs on and its result is dropped.
//
// Thread safety: AssertToken may be called from many request tasks at once; the service holds
// only its fixed service id and client.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "access/client/facade/access_client.h"
#include "access/client/models/access_token.h"
#include "access/client/models/service_id.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "ferrant/config/app_config.h"
#include "ferrant/services/auth/token_service.h"

namespace ferrant::services::access {

using TokenService = auth::TokenService;

// The bound of one administrator check.
inline constexpr commons::Duration kTokenCheckTimeout = std::chrono::seconds(30);

// What the check asks of the access client's token service. Safe from any thread.
class TokenServiceClient {
 public:
  virtual ~TokenServiceClient() = default;
  // Whether the verified token is an administrator's; an error when that cannot be told.
  virtual commons::Result<bool> IsAdmin(const commons::Context& ctx,
                                        const access_client::models::VerifyResult& verdict) = 0;
  // The verdict for ferrant's own service id; an error only when no verdict could be had.
  virtual commons::Result<access_client::models::VerifyResult> VerifyToken(
      const commons::Context& ctx, const std::string& token) = 0;
};

// Over the access client's token service; a null client fails every verification.
std::shared_ptr<TokenServiceClient> NewTokenServiceClient(
    access_client::models::ServiceId serviceId, access_client::facade::AccessClientPtr client);

std::shared_ptr<TokenService> NewTokenService(std::shared_ptr<TokenServiceClient> client,
                                              commons::Duration timeout = kTokenCheckTimeout);

// The own service id parsed (panic-level "Failed to parse from config valid service id: %+v"
// when it does not parse), and a token service over the client, which may be null.
std::shared_ptr<TokenService> getTokenService(const config::FerrantInternalConfig& internal,
                                              access_client::facade::AccessClientPtr client);

}  // namespace ferrant::services::access
