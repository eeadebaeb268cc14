// Forwarding of one unary gRPC call to the cluster's leader through the node's router.
//
//   auto proxy = NewGrpcProxy(ctx, bearer, haService, routerConnection,
//                             "com.tarvos.p2p.v1.tracker.PeerTrackingResource", routerAddress);
//   commons::Status s = proxy->ProxyRequest(callCtx, "RegisterPeer", request, reply);
//   return p2p::common::rpc::ToGrpcStatus(s);   // the leader's code and message, unchanged
//
// ProxyRequest sends "/<service>/<method>" over the router connection with the first "system-auth"
// and "user-auth" values of the caller's incoming metadata and "x-tarvos-route-to" naming the
// leader (read afresh for each attempt); nothing else of the caller's metadata goes on. It first
// lets the cluster service catch a leader written by another node (HandleStaleLeader; a failure is
// logged and forwarding goes on), reads the leader revision once, and makes two attempts with a
// pause between them. Each attempt ends at the caller's deadline, or after `attemptTimeout` when
// the caller set none, and with the caller's cancellation. After two failures the last error is
// returned as FromGrpcStatus made it (kind by gRPC code, message unchanged); only UNAVAILABLE hands
// the revision to the cluster daemon. A leader record that cannot be read fails the attempt
// before anything is sent, with that plain error.
//
// Ownership: the proxy holds a reference to the connection; the handler that switched to follower
// mode owns it and releases its own reference on the next switch (CloseConnection), so a call that
// still holds this proxy finishes on the channel, which lives until the proxy is let go.
//
// Thread safety: ProxyRequest may be called from many tasks at once; the proxy keeps no state
// between calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "p2p/common/logging/logging.h"
#include "p2p/tracker/service/ha/ha_service.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace grpc {
class Channel;
}  // namespace grpc

namespace p2p::tracker::proxy {

class GrpcProxy {
 public:
  virtual ~GrpcProxy() = default;
  // Fills `reply` in place on success.
  virtual commons::Status ProxyRequest(const commons::Context& ctx, std::string_view method,
                                       const google::protobuf::MessageLite& request,
                                       google::protobuf::MessageLite& reply) = 0;
};
using GrpcProxyPtr = std::shared_ptr<GrpcProxy>;

struct GrpcProxyOptions {
  // The connection's target, for log lines (a channel does not tell it).
  std::string target;
  commons::Duration retryPause = std::chrono::seconds(2);
  // The bound of an attempt whose caller set no deadline.
  commons::Duration attemptTimeout = std::chrono::seconds(60);
};

// Logger "grpc-proxy-" followed by `serviceName`.
GrpcProxyPtr NewGrpcProxy(const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
                          p2p::tracker::service::ha::HaServicePtr haService,
                          std::shared_ptr<grpc::Channel> connection, std::string serviceName,
                          GrpcProxyOptions options = {});

}  // namespace p2p::tracker::proxy
