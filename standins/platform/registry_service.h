// The router registry of a node's port (com.tarvos.router.v1.registry.ServiceResource, no
// authentication): services register their HTTP and gRPC rules with the node they name. Every
// call is journaled as a gRPC call of the node whose port took it.
#pragma once

#include <string>

#include "access/contracts/registry/registry.grpc.pb.h"
#include "standins/platform/route_registry.h"
#include "standins/platform/sim.h"

namespace standins::platform {

class RegistryService final
    : public com::tarvos::router::v1::registry::ServiceResource::CallbackService {
 public:
  RegistryService(Sim& sim, RouteRegistry& registry, std::string node)
      : sim_(sim), registry_(registry), node_(std::move(node)) {}

  grpc::ServerUnaryReactor* RegisterService(
      grpc::CallbackServerContext* ctx,
      const com::tarvos::router::v1::registry::RegisterServiceRequest* req,
      com::tarvos::router::v1::registry::RegisterServiceResponse*) override;
  grpc::ServerUnaryReactor* UnregisterService(
      grpc::CallbackServerContext* ctx,
      const com::tarvos::router::v1::registry::UnregisterServiceRequest* req,
      com::tarvos::router::v1::registry::UnregisterServiceResponse*) override;

 private:
  Sim& sim_;
  RouteRegistry& registry_;
  const std::string node_;
};

}  // namespace standins::platform
