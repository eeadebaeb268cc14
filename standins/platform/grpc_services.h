// The access service's gRPC services over the sim's state: token verification, token creation and
// existence, the platform configuration store with its change stream, and the permission
// invalidation stream. Every call is journaled and counted (by its method path) and passes the
// gRPC fault switches; every access call then needs metadata "authorization: Bearer <live admin
// token>" and gets UNAUTHENTICATED without one. The other methods of these services answer
// UNIMPLEMENTED.
//
// A service object can serve one gRPC server only, so each server gets a set of its own; all
// sets share the Sim. Streams use the callback API: an open stream holds no thread.
//
//   AccessServices services(sim);
//   grpc::ServerBuilder builder;
//   services.AddTo(builder, /*with_fallback=*/true);
//   auto server = builder.BuildAndStart();   // `services` must outlive it
#pragma once

#include <memory>

#include "standins/platform/sim.h"

namespace grpc {
class ServerBuilder;
}  // namespace grpc

namespace standins::platform {

class AccessServices {
 public:
  explicit AccessServices(Sim& sim);
  ~AccessServices();
  AccessServices(const AccessServices&) = delete;
  AccessServices& operator=(const AccessServices&) = delete;

  // Registers the services; with `with_fallback`, also a generic service that journals calls of
  // any other method and answers UNIMPLEMENTED.
  void AddTo(grpc::ServerBuilder& builder, bool with_fallback);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standins::platform
