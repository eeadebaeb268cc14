// The tracker's gRPC handler of "com.tarvos.p2p.v1.tracker.UsageResource".
//
//   auto usageHandler = InitUsageHandler(ctx, bearer, usageService, haService, proxyFactory);
//
// ReportUsage is recorded on the node that receives it, leader or follower, and never forwarded:
// LogTraffic of the usage recorder (a refused token fails as UNKNOWN with its text, a negative
// size as INVALID_ARGUMENT, through rpc::ToGrpcStatus; both logged "Failed to log traffic %+v").
// ReportTestSummaries is the leader's: on a follower it goes, as it came, to the forwarding
// service that the follower switch builds over its connection to the leader (`proxyFactory`;
// without one a follower answers UNIMPLEMENTED); on the leader the summaries go to the network-test
// service (ReportTestSummaries of service/inspect/summaries.h; without one, UNIMPLEMENTED).
//
// Thread safety: calls run concurrently; the mode (follower flag and forwarding service) is one
// immutable pair replaced whole by the switches, which the cluster service runs one at a time. A
// call that took the previous pair finishes on it: closing the previous connection only lets go
// of the handler's reference, so the channel lives until that call ends.
#pragma once

#include <functional>
#include <memory>

#include "commons/base/context.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/protocols/report_usage.grpc.pb.h"
#include "p2p/tracker/service/ha/ha_service.h"
#include "p2p/tracker/service/inspect/network_inspect_service.h"
#include "p2p/tracker/service/usage_recorder/usage_recorder.h"

namespace grpc {
class Channel;
}

namespace p2p::tracker::handler {

// The UsageHandler of the usage calls: the local handler and the forwarding one alike.
using UsageResourceServer = com::tarvos::p2p::v1::tracker::UsageResource::Service;

// Builds the service that forwards the leader's usage calls over the connection to the leader.
using UsageProxyFactory = std::function<std::shared_ptr<UsageResourceServer>(
    const commons::Context& ctx, std::shared_ptr<grpc::Channel> connection)>;

// Logger "usage-handler". Registers with `haService` the follower switch, then the leader switch.
std::shared_ptr<UsageResourceServer> InitUsageHandler(
    const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
    p2p::tracker::service::usage_recorder::ServicePtr usageService,
    p2p::tracker::service::ha::HaService& haService, UsageProxyFactory proxyFactory = {},
    p2p::tracker::service::inspect::NetworkInspectServicePtr testService = nullptr);

}  // namespace p2p::tracker::handler
