// The follower's forwarding of the usage calls that the leader answers: ReportTestSummaries goes
// to the leader through a GrpcProxy over the router connection, with the leader's status and
// message coming back unchanged. ReportUsage is recorded on every node and never forwarded;
// reaching it here is a programming error, written as the panic-level line "Never proxy this
// method since collection is made on each node" and answered INTERNAL rather than ending the
// process from a gRPC task.
//
// Thread safety: calls run concurrently; the service keeps no state between calls.
#pragma once

#include <memory>

#include "commons/base/context.h"
#include "p2p/common/logging/logging.h"
#include "p2p/tracker/handler/usage_handler.h"
#include "p2p/tracker/proxy/grpc_proxy.h"

namespace p2p::tracker::peer_proxy {

inline constexpr char kUsageResource[] = "com.tarvos.p2p.v1.tracker.UsageResource";

// Logger "peer-proxy-logger".
std::shared_ptr<p2p::tracker::handler::UsageResourceServer> NewUsageProxyService(
    const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
    p2p::tracker::proxy::GrpcProxyPtr proxy);

}  // namespace p2p::tracker::peer_proxy
