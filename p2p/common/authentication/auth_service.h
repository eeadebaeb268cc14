// The two token questions of the peer network's calls, answered from the call's incoming gRPC
// metadata: does the download token ("user-auth") allow reading this path, and does the system
// token ("system-auth") belong to the peer that the request names. Each verifies the token with
// a token service (for the service type tvdep or tvmove, empty instance id) and compares one
// claim; nothing is cached.
//
// Every refusal is a errors::UnauthorizedError whose text says why. A token that verification
// refuses is logged as a warning ("Token is invalid: %v") on the "auth_client" logger.
//
// Beside the checks: copying the two token keys between incoming and outgoing metadata, for a
// call that is forwarded (RefreshOutgoingMetadata) or stays in the process
// (ExtractAndAppendToIncomingContext).
//
// Thread safety: AuthService keeps no mutable state and serves concurrent calls; the metadata
// functions are pure.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "p2p/common/authentication/token_verifier.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/protocols/call_metadata.h"

namespace p2p::common::authentication {

using protocols::kSystemAuthKey;
using protocols::kUserAuthKey;

class CommonAuthService {
 public:
  virtual ~CommonAuthService() = default;
  // Ok when the "user-auth" token's scope names the lower-case hex SHA-1 of `path`, taken
  // exactly as passed.
  virtual commons::Status AssertDownloadPathMatchToken(const commons::Context& ctx,
                                                       std::string_view path) = 0;
  // Ok when the "system-auth" token's subject, without a leading "peer/", is `peerAddress`.
  virtual commons::Status AssertPeerSystemToken(const commons::Context& ctx,
                                                std::string_view peerAddress) = 0;
};
using CommonAuthServicePtr = std::shared_ptr<CommonAuthService>;

class AuthService final : public CommonAuthService {
 public:
  AuthService(TokenVerifierPtr tokenService, commons::log::LoggerPtr logger)
      : tokenService_(std::move(tokenService)), logger_(std::move(logger)) {}

  commons::Status AssertDownloadPathMatchToken(const commons::Context& ctx,
                                               std::string_view path) override;
  commons::Status AssertPeerSystemToken(const commons::Context& ctx,
                                        std::string_view peerAddress) override;

 private:
  // The claim of the verified token under `key`, as text (empty when absent or not text).
  commons::Result<std::string> VerifiedClaim(const commons::Context& ctx, std::string_view key,
                                             const char* serviceType, const char* claim);

  TokenVerifierPtr tokenService_;
  commons::log::LoggerPtr logger_;
};

// An AuthService over the token service with the bearer's logger "auth_client".
CommonAuthServicePtr NewCommonAuthService(const LoggerBearer& bearer,
                                          TokenVerifierPtr tokenService);

// The target with (key, first value) appended to its outgoing metadata when the source's
// incoming metadata holds the key (looked up lower-cased) with a value; otherwise unchanged.
commons::Context ExtractAndAppendToOutgoingContext(const commons::Context& source,
                                                   const commons::Context& target,
                                                   std::string_view key);
// For a forwarded call: "system-auth", then "user-auth", from incoming to outgoing.
commons::Context RefreshOutgoingMetadata(const commons::Context& ctx);
// For a call inside the process: new incoming metadata holding, for each key with values in the
// context's outgoing metadata (looked up lower-cased), all of them, replacing what was incoming.
// A context without outgoing metadata is returned unchanged.
commons::Context ExtractAndAppendToIncomingContext(const commons::Context& ctx,
                                                   std::initializer_list<std::string_view> keys);

}  // namespace p2p::common::authentication
