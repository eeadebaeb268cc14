// The server side of ProviderResource: a file's piece metadata and single pieces streamed in
// sub-pieces, each call under a download-token check ("user-auth"), at most N piece transfers at
// once (a call beyond is refused at once with RESOURCE_EXHAUSTED) and the file service's upload
// throttle.
//
//   auto files = pieces::NewDefaultFileService(ctx, supplier, bearer, store);
//   auto server = NewFileProviderResource(ctx, supplier, bearer, files, auth);
//   builder.RegisterService(server.get());    // on the peer's TLS server, gRPC's own limits
//
// Both calls check the token against the name as received and serve that same name: a name that
// the path sanitiser changes is refused. GetPiece checks the token before it takes a pool token,
// and ends a call whose caller leaves one sub-piece untaken for GetSubpieceWriteTimeout, so that
// callers that stop reading cannot pin the pool. GetMetaInfo takes no pool token and is not
// throttled, so it is answered while transfers wait in the throttle. Errors without a gRPC code
// of their own reach the caller as UNKNOWN with their text.
//
// Thread safety: the server keeps no per-call state and serves any number of calls at once on
// gRPC's synchronous threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include <grpcpp/impl/service_type.h>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/config/common_config.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/pieces/file_service.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/protocols/file_provider.pb.h"

namespace p2p::common::handler {

// ProviderResource's two methods, registered by the server itself: GetPiece writes its messages
// pre-serialized, their data referencing the piece read rather than copied into a message.
using ProviderResourceServer = grpc::Service;

// Calls the supplier once to size the serving pool (GetMaximumPeersToServe); takes the logger
// "file_handler" from the bearer.
std::unique_ptr<ProviderResourceServer> NewFileProviderResource(
    const commons::Context& ctx, config::CommonConfigSupplier supplier, const LoggerBearer& bearer,
    pieces::FileServicePtr fileService, authentication::CommonAuthServicePtr authClient);

// The metadata answer: one Meta a piece of non-zero size, in the map's order, `size` only when
// it is not a full piece; `checksum` the file's. Never fails.
commons::Result<com::tarvos::p2p::v1::client::GetMetaInfoResponse> PrepareMetaInfo(
    const std::map<int, pieces::MetaPiece>& pieces, std::span<const uint8_t> fileChecksum);

}  // namespace p2p::common::handler
