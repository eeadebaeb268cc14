// Download tokens from Depotry, asked in the name of a client with the client's own
// Authorization header, so that Depotry decides whether that client may read the file; and the
// two token checks of auth_service.h.
//
//   auto auth = NewPeerAuthService(config, bearer, verifier, forwarder);
//   auto token = auth->GenerateTokenForFilePath(ctx, "repo/a.bin", clientAuthorization);
//
// A request goes through a Depotry Client: POST to the configured Depotry path followed by
// "/api/security/token/path" (or ".../filename") with a JSON body, then Depotry's status decides:
// 404, 401, 400 the matching error kind ("token creation failed: NotFound" and so on), below
// 400 the JSON token, anything else an internal error ("unmapped http error %d"). A transport
// failure is returned as the client reports it. Nothing is retried, nothing is cached.
//
// Thread safety: keeps no mutable state; concurrent requests share it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/authentication/depotry_client.h"
#include "p2p/common/config/common_config.h"

namespace p2p::common::authentication {

// Depotry's reply.
struct PathToken {
  std::string token;
  std::string path;
};

class PeerAuthService : public CommonAuthService {
 public:
  virtual commons::Result<PathToken> GenerateTokenForBlob(const commons::Context& ctx,
                                                          std::string_view repoKey,
                                                          std::string_view fileName,
                                                          std::string_view authorization) = 0;
  virtual commons::Result<PathToken> GenerateTokenForFilePath(const commons::Context& ctx,
                                                              std::string_view path,
                                                              std::string_view authorization) = 0;
};
using PeerAuthServicePtr = std::shared_ptr<PeerAuthService>;

// Loggers "peer_auth_client", then "auth_client" (the checks') from the bearer. The
// configuration's GetDepotryUrlExtension is read on every request.
PeerAuthServicePtr NewPeerAuthService(config::CommonConfigPtr config, const LoggerBearer& bearer,
                                      TokenVerifierPtr tokenService, ClientPtr client);

}  // namespace p2p::common::authentication
