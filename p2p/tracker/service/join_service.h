// The join service: checks a peer's join request, a token the peer signed with the peer network's
// join key, and issues the peer's work (system) token through the access service.
//
//   auto joins = NewJoinService(ctx, bearer, config, access, haService);
//   auto verdict = joins->VerifyJoinRequest(ctx, joinToken);
//   if (verdict.status) auto token = joins->CreatePeerWorkToken(ctx, verdict.issuer);
//
// The join key is read from the platform configuration store on every call, so every tracker node
// checks with the key the cluster settled on. Tokens are checked with the same key derivation that
// signs them (p2p::common::join::GetPaddedJoinKey), so keys of any length verify.
//
// Errors are values; an access wrapper without a token service (the lean tracker's) makes
// CreatePeerWorkToken fail, never crash.
//
// Thread safety: keeps no per-call state; any number of calls at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "access/client/tokens/token_service.h"
#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/logging/logging.h"
#include "p2p/tracker/config/tracker_config.h"
#include "p2p/tracker/service/ha/ha_service.h"

namespace p2p::tracker::service {

// The outcome of a join check: the token's issuer (the peer's address) once the signature
// verified, and whether the request is accepted. An expired token gives its issuer with the expiry
// error; the caller refuses on any error.
struct JoinVerdict {
  std::string issuer{};
  commons::Status status{};
};

class JoinService {
 public:
  virtual ~JoinService() = default;
  // A token for "peer/<address>" with scope "api:*", audience "tvmove@*", 3600 s, not
  // refreshable: the access token text.
  virtual commons::Result<std::string> CreatePeerWorkToken(const commons::Context& ctx,
                                                           std::string_view address) = 0;
  virtual JoinVerdict VerifyJoinRequest(const commons::Context& ctx, std::string_view token) = 0;
};
using JoinServicePtr = std::shared_ptr<JoinService>;

// What both peer tokens share: grant "client_credentials", audience "tvmove@*", not refreshable.
access_client::tokens::TokenRequest PeerTokenRequest(std::string_view subject, std::string scope,
                                                     int64_t expiresInSecs, std::string payload);

// Logger "join-service"; `ctx` is the tracker's, used for the service's own log lines.
JoinServicePtr NewJoinService(const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
                              p2p::tracker::config::TrackerConfigPtr config,
                              p2p::common::access_wrapper::AccessWrapperPtr access,
                              p2p::tracker::service::ha::HaServicePtr haService);

}  // namespace p2p::tracker::service
