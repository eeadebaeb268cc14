// The peer's side of its lean tracker: what the peer hands the tracker's services it runs for the
// peers below it (its configuration, its tokens, its downloads, its tracker connections), and
// the listener that keeps the children's managed configuration in step with its own.
//
//   auto server = InitGrpcSecureServerForPeer(...);                 // not serving yet
//   auto lean = InitLeanTracker(ctx, bearer, configService,
//       {access, depotry, keyService, fileStore, sendService}, **server, bootstrapLogger);
//   trackerClient->SetCompanionTracker(ctx, lean.service);
//   ServeGrpcServer(ctx, *bootstrapLogger, selfGrpcAddress, **server);
//   ...
//   (void)lean.closeChan.Send(shutdownCtx, "1");                   // last at shutdown
//
// The tracker settings are derived once, at start (ConvertToTrackerConfig); later changes of the
// peer's configuration reach the lean tracker only as the managed configuration it hands to its
// children. A failure to hand over the first configuration is logged at panic level (which throws
// commons::PanicError); a later one only at warning level.
//
// Thread safety: InitLeanTracker runs once on the start-up task; what it returns is safe from any
// task.
#pragma once

#include <memory>

#include "commons/base/context.h"
#include "commons/log/logger.h"
#include "p2p/client/application/grpc_server.h"
#include "p2p/client/global/config/client_config.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/peer/download/send/service.h"
#include "p2p/client/service/key/key_service.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/authentication/depotry_client.h"
#include "p2p/common/bridge/lean_tracker_service.h"
#include "p2p/common/logging/logging.h"
#include "p2p/tracker/application/lean_tracker.h"
#include "p2p/tracker/config/tracker_config.h"

namespace p2p::client::application {

// What the lean tracker takes of the peer's wiring.
struct LeanTrackerInputs {
  // The peer's offline access client; its permission-less token service checks children's tokens.
  p2p::common::access_wrapper::AccessWrapperPtr access{};
  // The peer's tunnel to Depotry over the tracker connection.
  p2p::common::authentication::ClientPtr depotry{};
  // Its AttachTokenToContext gives the downloads for children the peer's system token.
  key::ServicePtr keyService{};
  storage::file::BitfieldStorageServicePtr fileStore{};
  peer::download::send::ServicePtr sendService{};
};

struct LeanTracker {
  // Unbuffered; the peer's shutdown sends one value ("1") after its own shutdown list.
  p2p::tracker::application::CloseChannel closeChan{0};
  // The tracker client's companion.
  p2p::common::bridge::LeanTrackerServicePtr service;
};

// Registers the lean tracker's services on `server` (which must not serve yet), hands it the
// current managed configuration and registers the configuration listener "leanTrackerService".
LeanTracker InitLeanTracker(const commons::Context& ctx, p2p::common::LoggerBearerPtr bearer,
                            config::ServicePtr configService, const LeanTrackerInputs& inputs,
                            PeerGrpcServer& server, commons::log::LoggerPtr logger);

// The tracker settings of the lean tracker: leeway in whole milliseconds, upload limit, sub-piece
// size in bytes, peers to serve, groups and log level from `config`; everything else empty, so
// that the tracker's defaults apply.
p2p::tracker::config::TrackerConfigPtr ConvertToTrackerConfig(const config::ClientConfig& config);

// Fetches a file a child asked for into the peer's cache, unless the store already holds it or is
// downloading it ("File already being downloaded or exists: %s").
p2p::common::bridge::DownloadFunc GetDownloadFunc(commons::log::LoggerPtr logger,
                                                  const LeanTrackerInputs& inputs);

// Given the lean tracker's registry, a factory whose clients mirror the peer's own reports into
// that registry before sending them to the tracker at the other end.
p2p::tracker::application::ClientFactoryFunc GetPeerTrackingClientFactoryFunc(
    p2p::common::LoggerBearerPtr bearer);

}  // namespace p2p::client::application
