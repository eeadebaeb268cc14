// Start-up, wiring and shutdown of a tracker node inside ferrant.
//
//   commons::Channel<platform::http::Handler> handlers(0);   // a hand-over
//   commons::Channel<std::string> closeChan(1);
//   std::thread([&] { ExitOnPanic([&] { StartTrackerInFerrant(ctx, config, bearer, client,
//                                                            pieces, handlers, closeChan); }); });
//   auto rest = handlers.Recv(ctx);            // after the listeners and the leadership contest
//   ...
//   (void)closeChan.TrySend("Ferrant is shutting down");   // stops, last started first
//
// StartTrackerWithPeerClient builds the node in one fixed order (its steps are numbered in
// tracker.cc; the components of later steps take their marked places), opens the loopback, plain
// and main gRPC listeners, contests leadership once, hands the REST handler over and then waits
// for one value on the close channel, on which it runs the close list from the last function to
// the first and returns. Every start-up failure is logged at panic level and throws
// commons::PanicError: the task must not recover; ExitOnPanic ends the process.
//
// Thread safety: runs on one task of its own; the channels are the only shared state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/client/facade/access_client.h"
#include "commons/base/channel.h"
#include "commons/base/context.h"
#include "commons/http/url/user_info.h"
#include "commons/log/logger.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/application/application.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/tracker/config/tracker_config.h"
#include "p2p/tracker/service/callhome/callhome.h"
#include "p2p/tracker/service/ha/ha_service.h"
#include "platform/http/router.h"

namespace p2p::tracker::application {

using HandlerChannel = commons::Channel<platform::http::Handler>;
using CloseChannel = commons::Channel<std::string>;
using Closers = std::vector<p2p::common::application::Closer>;

// `client` is ferrant's access client (never null: the tracker needs its platform configuration,
// token and certificate services); `pieces` may be null.
void StartTrackerInFerrant(const commons::Context& ctx,
                           p2p::tracker::config::TrackerConfigPtr config,
                           p2p::common::LoggerBearerPtr bearer,
                           access_client::facade::AccessClientPtr client,
                           std::shared_ptr<p2p::common::pieces::PieceRetriever> pieces,
                           HandlerChannel httpHandlerFuncChan, CloseChannel closeChan);

void StartTrackerWithPeerClient(
    const commons::Context& ctx, p2p::tracker::config::TrackerConfigPtr config,
    p2p::common::LoggerBearerPtr bearer, p2p::common::access_wrapper::AccessWrapperPtr access,
    std::shared_ptr<p2p::common::pieces::PieceRetriever> pieces, HandlerChannel httpHandlerFuncChan,
    CloseChannel closeChan, p2p::tracker::service::ha::ConnFactory connFactory,
    p2p::tracker::service::callhome::HttpClientPtr callHomeClient = nullptr);

// Dials the router (GetRouterUrl without one leading "http://") without TLS and with the
// configured message-size limit, whatever leader it is given: the router delivers each call to the
// leader by its routing header. Every call makes a new channel, which connects in the background;
// once `ctx` has ended, calls fail with its error.
p2p::tracker::service::ha::ConnFactory GetConnFactory(
    const commons::Context& ctx, const p2p::tracker::config::TrackerConfig& config);

// Waits for one value, logs "Shutdown tracker... for event <value>\n", runs the list from the
// last function to the first, returns. A second value stays unread. When the context ends first
// the list runs all the same.
void ListenToCloseChannel(const commons::Context& ctx, CloseChannel closeChan,
                          commons::log::Logger& logger, const Closers& closeList);

// One info line "Starting tracker with configuration - <items>": every field of the record as
// name:value, without the items naming JoinKey and those that hold a default (ending in ":",
// "0", "0s" or "false"); URLs show no password.
void LogTrackerConfig(const commons::Context& ctx, commons::log::Logger& logger,
                      const p2p::tracker::config::TrackerConfig& config);
// The item text of LogTrackerConfig, for tests.
std::string TrackerConfigLogText(const p2p::tracker::config::TrackerConfig& config);

using commons::http::url::MaskUserInfo;

using p2p::common::application::ExitOnPanic;

}  // namespace p2p::tracker::application
