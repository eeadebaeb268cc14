// The router service: registration and unregistration of a service with the node's router, over
// the router's gRPC registry (com.tarvos.router.v1.registry.ServiceResource).
//
//   auto router = NewRouterService("localhost:8046", &traceid_appender::DefaultTraceIdSupplier());
//   auto st = router->RegisterService(ctx, request);
//
// Each call opens a plaintext connection of its own, makes one unary call and closes it again.
// The dial ends at the earlier of its own 120 s deadline and the caller's context (a router that
// takes the connection and never speaks must not hold a rejoin longer than its caller allows); a
// refused connection fails it at once. The call itself follows the caller's context and carries the
// trace id of the supplier (when it finds one) and no "authorization".
//
// Errors: "failed dialing to Router grpc on <address>: <cause>" when no connection could be made
// (nothing was sent); otherwise the call's status as rpc::FromGrpcStatus gives it.
//
// Thread safety: calls are independent and may run at once from any tasks.
#pragma once

#include <memory>
#include <string>

#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"

namespace com::tarvos::router::v1::registry {
class RegisterServiceRequest;
class UnregisterServiceRequest;
}  // namespace com::tarvos::router::v1::registry

namespace access_client::join {

namespace registry = ::com::tarvos::router::v1::registry;

// The dial deadline of each call's connection.
inline constexpr commons::Duration kRpcConnectionTimeout = std::chrono::seconds(120);

class RouterService {
 public:
  virtual ~RouterService() = default;
  // Host and port of the router's gRPC listener.
  virtual const std::string& GrpcAddress() const = 0;
  // The request goes out unchanged; the empty reply is dropped.
  virtual commons::Status RegisterService(const commons::Context& ctx,
                                          const registry::RegisterServiceRequest& request) = 0;
  virtual commons::Status UnregisterService(const commons::Context& ctx,
                                            const registry::UnregisterServiceRequest& request) = 0;
};

using RouterServicePtr = std::shared_ptr<RouterService>;

// A null supplier adds no trace id.
RouterServicePtr NewRouterService(std::string routerGrpcAddress,
                                  const traceid_appender::TraceIdSupplier* traceIdSupplier);

}  // namespace access_client::join
