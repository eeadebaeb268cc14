// The tracker's piece provider: ProviderResource over the piece cache, served on the loopback and
// main listeners of a tracker that has a piece source.
//
//   auto provider = InitPeerClientForTracker(ctx, config, bearer, cache, auth);
//
// The file service's upload throttle is built once from uploadRateLimitKb and shared by every
// piece the tracker serves; the serving pool holds maximumPeersToServe transfers. Both are read
// from the configuration once, here.
#pragma once

#include <memory>

#include "commons/base/context.h"
#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/handler/file_provider_handler.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/tracker/config/tracker_config.h"

namespace p2p::tracker::application {

std::unique_ptr<p2p::common::handler::ProviderResourceServer> InitPeerClientForTracker(
    const commons::Context& ctx, p2p::tracker::config::TrackerConfigPtr config,
    const p2p::common::LoggerBearer& bearer,
    std::shared_ptr<p2p::common::pieces::PieceRetrieverConsumer> pieces,
    p2p::common::authentication::CommonAuthServicePtr auth);

}  // namespace p2p::tracker::application
