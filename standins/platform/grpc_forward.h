// The generic gRPC service of one router node: every call that no registered service of the
// node's gRPC server takes is forwarded, whatever its shape (unary, either stream, bidi), to the
// endpoint that the target node registered for the call's service.
//
// One code path serves every method: a ServerGenericBidiReactor towards the caller and a generic
// stub's bidi call towards the target, over grpc::ByteBuffer. Messages are pumped both ways as
// they come, one write in flight per direction; a half-close is passed on; the deadline and the
// cancellation travel with the call (ClientContext::FromCallbackServerContext); the caller gets
// the target's status, message, and initial and trailing metadata unchanged. No thread is held
// per call, and nothing times a call out but its own deadline.
//
// The target node is the one that metadata "x-tarvos-route-to" names, else the port's own node.
// The caller's metadata passes on but for transport and reserved keys (grpc-*, user-agent,
// content-type, te, pseudo-headers). When the router cannot deliver it answers at once: a
// route-to key naming a node that is unknown, has no matching rule, or cannot be reached gives
// UNAVAILABLE naming the node; without the key, a method that no rule of the own node takes gives
// UNIMPLEMENTED, and an unreachable target UNAVAILABLE.
//
// Thread safety: the service is driven by gRPC's threads; the channel pool may be shared by the
// services of every node.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "standins/platform/route_registry.h"
#include "standins/platform/sim.h"

namespace standins::platform {

// One channel per target port on this host, made on first use and kept.
class ChannelPool {
 public:
  std::shared_ptr<grpc::Channel> Get(uint16_t port);

 private:
  std::mutex mu_;
  std::map<uint16_t, std::shared_ptr<grpc::Channel>> channels_;
};

class GrpcForwarder final : public grpc::CallbackGenericService {
 public:
  // `known`: whether a node id names a node of this installation (a router or a registration).
  GrpcForwarder(Sim& sim, const RouteRegistry& registry, ChannelPool& channels, std::string node,
                std::function<bool(const std::string&)> known);

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  Sim& sim_;
  const RouteRegistry& registry_;
  ChannelPool& channels_;
  const std::string node_;
  const std::function<bool(const std::string&)> known_;
};

}  // namespace standins::platform
