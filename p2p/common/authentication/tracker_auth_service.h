// The tracker's token service: the peer checks and Depotry token requests of the peer token
// service (peer_auth_service.h), unchanged, plus the administrator check of the REST API.
//
//   auto auth = NewTrackerAuthService(config, bearer, wrapper->GetTokenService(), depotry);
//   if (auto s = auth->AssertToken(ctx, token, trackerServiceId); !s) ...   // 403
//
// AssertToken verifies the token for the required service id, then asks whether its holder is an
// administrator. Refusals, each a errors::UnauthorizedError whose text is the message:
//   "error parsing token <error with causes>"       the verification could not run
//   "error verifying token <verification error>"    the token was refused (audience, expiry, ...)
//   "user is not admin"                             not an administrator, or the administrator
//                                                   test failed (logged at error level: "error
//                                                   when checking if user is admin <error>")
// The whole check runs on a task of its own under a bound (kAdminCheckTimeout unless given) taken
// from the caller's context: the verification may wait on REST fetches that follow their own HTTP
// client's time-outs, not the context, and a stalled access service must not hold every
// administrator request. A check cut by the bound is refused ("token check did not finish within
// <bound>: <context error>"); the abandoned check runs on and its result is dropped.
//
// Thread safety: keeps no mutable state; any number of request tasks may call it at once.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "access/client/models/service_id.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/authentication/depotry_client.h"
#include "p2p/common/authentication/peer_auth_service.h"
#include "p2p/common/config/common_config.h"
#include "p2p/common/logging/logging.h"

namespace p2p::common::authentication {

// The bound of one administrator check.
inline constexpr commons::Duration kAdminCheckTimeout = std::chrono::seconds(30);

class TrackerAuthService : public PeerAuthService {
 public:
  virtual commons::Status AssertToken(const commons::Context& ctx, std::string_view token,
                                      const access_client::models::ServiceId& required) = 0;
};
using TrackerAuthServicePtr = std::shared_ptr<TrackerAuthService>;

struct TrackerAuthOptions {
  commons::Duration adminCheckTimeout = kAdminCheckTimeout;
};

// The peer token service is built from the same configuration, bearer and client, with the
// token service as its verifier; then the logger "tracker_auth_client".
TrackerAuthServicePtr NewTrackerAuthService(
    config::CommonConfigPtr config, const LoggerBearer& bearer,
    std::shared_ptr<access_wrapper::TokenServiceWrapper> tokenService, ClientPtr client,
    TrackerAuthOptions options = {});

}  // namespace p2p::common::authentication
