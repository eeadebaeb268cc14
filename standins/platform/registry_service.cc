#include "standins/platform/registry_service.h"

#include <cstdio>

#include "standins/platform/grpc_calls.h"

namespace standins::platform {

namespace {

namespace reg = com::tarvos::router::v1::registry;

constexpr char kRegistryService[] = "/com.tarvos.router.v1.registry.ServiceResource/";

}  // namespace

grpc::ServerUnaryReactor* RegistryService::RegisterService(grpc::CallbackServerContext* ctx,
                                                           const reg::RegisterServiceRequest* req,
                                                           reg::RegisterServiceResponse*) {
  return Unary(
      sim_, ctx, std::string(kRegistryService) + "RegisterService", req, false,
      [this, req] {
        if (auto st = registry_.Register(*req); !st) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, st.error().message());
        }
        std::fprintf(stderr, "platform-sim: service %s registered with node %s (via %s)\n",
                     req->service_id().c_str(), req->node_id().c_str(), node_.c_str());
        return grpc::Status::OK;
      },
      node_);
}

grpc::ServerUnaryReactor* RegistryService::UnregisterService(
    grpc::CallbackServerContext* ctx, const reg::UnregisterServiceRequest* req,
    reg::UnregisterServiceResponse*) {
  return Unary(
      sim_, ctx, std::string(kRegistryService) + "UnregisterService", req, false,
      [this, req] {
        if (registry_.Unregister(req->service_id(), req->node_id())) {
          std::fprintf(stderr, "platform-sim: service %s unregistered from node %s\n",
                       req->service_id().c_str(), req->node_id().c_str());
        }
        return grpc::Status::OK;
      },
      node_);
}

}  // namespace standins::platform
