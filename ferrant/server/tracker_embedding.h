// The peer-to-peer tracker inside ferrant: its configuration and logging, its start as a task of
// its own over ferrant's blob store and access client, and the hand-over of its REST handler.
//
//   commons::Channel<std::string> trackerCloseChan(1);
//   auto handler = InitPeerTracker(ctx, *config, blobStore, clientWrapper, trackerCloseChan);
//   tracker->Set(handler);     // empty for the "fs" store: the slot answers 404
//
// InitPeerTracker waits, without a time-out, until the tracker has opened its listeners, settled
// its leadership and handed its handler over; a tracker that fails to start ends the process
// (status 2). Fatal set-up errors of this side end it with status 1: the tracker home or
// configuration, and the tracker enabled over Depotry's store without the router (no access
// client to give it).
//
// Called once, from the start-up task.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "commons/base/channel.h"
#include "commons/base/context.h"
#include "ferrant/config/app_config.h"
#include "ferrant/services/access/client_wrapper.h"
#include "ferrant/store/blob_store.h"
#include "p2p/common/logging/logging.h"
#include "p2p/tracker/config/tracker_config.h"
#include "platform/http/router.h"

namespace ferrant::server {

platform::http::Handler InitPeerTracker(const commons::Context& ctx,
                                        const config::AppConfig& config,
                                        std::shared_ptr<store::BlobStore> blobStore,
                                        const services::access::ClientWrapper& clientWrapper,
                                        commons::Channel<std::string> trackerCloseChan);

platform::http::Handler StartPeerToPeerTracker(const commons::Context& ctx,
                                               commons::Channel<std::string> trackerCloseChan,
                                               std::shared_ptr<store::BlobStore> blobStore,
                                               const services::access::ClientWrapper& clientWrapper,
                                               const config::FerrantInternalConfig& internal,
                                               const config::DepoConfig& depo);

std::pair<p2p::tracker::config::TrackerConfigPtr, p2p::common::LoggerBearerPtr>
InitTrackerConfigAndLogger(const commons::Context& ctx,
                           const config::FerrantInternalConfig& internal,
                           const config::DepoConfig& depo);

}  // namespace ferrant::server
