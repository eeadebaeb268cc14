// The lean tracker: the tracker's own services run inside a peer, for the peers that report to
// it (its children), on the peer's own gRPC server.
//
//   CloseChannel closeChan(0);
//   auto lean = AsyncStartLeanTracker(ctx, config, bearer, access,
//       [&](auto service) { return peerServer.RegisterService(service); },   // before it serves
//       closeChan, depotry, attach, download, clientFactoryFunc);
//   trackerClient->SetCompanionTracker(ctx, lean);
//   ...
//   (void)closeChan.Send(shutdownCtx, "1");   // the closing task logs it and runs its close list
//
// Unlike the tracker that ferrant hosts it opens no listener, holds no join key (its store keeps
// nothing, so joins, certificate signing and root certificates are refused with an error that
// says so), never contests leadership (its cluster service's daemon never starts), and starts no
// call-home, usage reporter or self-reporting. Its registry is the downloading peer service
// (service/peer/downloading_peer_service.h). Usage reports are checked and logged; their totals
// only add up in memory, so a report never waits (usage_recorder.h).
//
// Start-up failures (the service home, a service the server refuses) are logged at panic level,
// which throws commons::PanicError, as in the hosted tracker's start-up.
//
// Thread safety: the bridge adds no lock; the tracker's services guard their own state. All state
// lives in memory and is lost at a restart.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/authentication/depotry_client.h"
#include "p2p/common/authentication/peer_auth_service.h"
#include "p2p/common/bridge/lean_tracker_service.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/protocols/peer_tracking.pb.h"
#include "p2p/common/protocols/peer_tracking_client.h"
#include "p2p/tracker/application/app_bundle.h"
#include "p2p/tracker/application/tracker.h"
#include "p2p/tracker/config/tracker_config.h"
#include "p2p/tracker/service/callhome/callhome.h"
#include "p2p/tracker/service/ha/ha_service.h"
#include "p2p/tracker/service/peer/peer_service.h"
#include "p2p/tracker/service/topology/status.h"

namespace grpc {
class Service;
}

namespace p2p::tracker::application {

// Adds one service to a server that does not serve yet.
using AddServiceFunc = std::function<commons::Status(std::shared_ptr<grpc::Service>)>;
// Given the lean tracker's registry, the factory of the clients the peer talks to trackers with.
using ClientFactoryFunc = std::function<p2p::common::protocols::PeerTrackerClientFactory(
    p2p::tracker::service::peer::PeerServicePtr)>;

// `access` gives the permission-less token service that checks children's tokens; `depotry` is
// the peer's tunnel to Depotry. The closing task waits on `closeChan` under `ctx`: one value (or
// the end of `ctx`) runs the close list. `ctx` also bounds the downloads started for children.
p2p::common::bridge::LeanTrackerServicePtr AsyncStartLeanTracker(
    const commons::Context& ctx, p2p::tracker::config::TrackerConfigPtr config,
    p2p::common::LoggerBearerPtr bearer, p2p::common::access_wrapper::AccessWrapperPtr access,
    const AddServiceFunc& addService, CloseChannel closeChan,
    p2p::common::authentication::ClientPtr depotry, p2p::common::bridge::SystemTokenAttach attach,
    p2p::common::bridge::DownloadFunc download, ClientFactoryFunc clientFactoryFunc);

// The hosted tracker's wiring without the join-key step; the cluster service is made but its
// daemon is left to the caller (the lean tracker never starts it). `pieceCache`,
// `callHomeClient` and `connFactory` may be empty. The bearer must outlive the bundle.
InitAppBundle InitApplicationNoJoin(
    const commons::Context& ctx, const p2p::tracker::config::TrackerConfigPtr& config,
    const p2p::common::LoggerBearer& bearer,
    std::shared_ptr<p2p::common::pieces::TrackerPieceRetrieverConsumer> pieceCache,
    p2p::common::authentication::PeerAuthServicePtr auth,
    const p2p::common::access_wrapper::AccessWrapperPtr& access,
    p2p::tracker::service::callhome::HttpClientPtr callHomeClient,
    p2p::tracker::service::ha::ConnFactory connFactory,
    p2p::common::bridge::SystemTokenAttach attach, p2p::common::bridge::DownloadFunc download,
    p2p::common::authentication::ClientPtr depotry);

// One peer's bundle states as the availability report carries them: state unchanged, the
// reported files (in no defined order), the reported count and the bundle.
std::vector<com::tarvos::p2p::v1::tracker::Status> ConvertStatuses(
    const p2p::tracker::service::topology::PeerStatusDto& record);

// An access wrapper that gives only `slim` (and a store that keeps nothing); the other getters
// answer null.
p2p::common::access_wrapper::AccessWrapperPtr NewAccessWrapperForInternalCommunicationOnly(
    std::shared_ptr<access_client::tokens::SlimTokenService> slim);

// A platform configuration store that keeps nothing and never fails: reads find no entry.
access_client::platform_config::PlatformConfigServicePtr NewSimplePlatformConfigService();

// The cluster service of a node without a join key: every read of the key fails with
// kNoJoinKeyMessage (kinds::kFailedPrecondition); everything else goes to `wrapped`.
inline constexpr std::string_view kNoJoinKeyMessage =
    "this lean tracker holds no join key: joining the peer network and certificates are served "
    "only by the central tracker";
p2p::tracker::service::ha::HaServicePtr NewNoJoinKeyHaService(
    p2p::tracker::service::ha::HaServicePtr wrapped);

}  // namespace p2p::tracker::application
