// The peer's features that are wired over the core services: the generic download proxy, the
// docker registry proxy, the forward proxy, the release-bundle pre-fetch and the network tests
// (the lean tracker has lean_tracker.h). Each Wire… function is one step of the wiring and builds its feature from
// what earlier steps made; a feature this build does not have yet leaves its parts empty, and
// the wiring skips what is empty (its routes answer 501, its orders are not taken).
//
// Threads: called on the start-up thread, in the wiring's order.
#pragma once

#include <memory>

#include "commons/base/context.h"
#include "commons/log/logger.h"
#include "p2p/client/application/grpc_server.h"
#include "p2p/client/application/http_server.h"
#include "p2p/client/service/tracker/tracker_service.h"
#include "p2p/common/handler/internal_context.h"
#include "p2p/common/logging/logging.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace p2p::client::application {

struct InitAppBundle;

// Network tests: the random-file server on the peer's gRPC server and the runner of the
// tracker's test orders.
struct NetworkInspectParts {
  std::shared_ptr<grpc::Service> randomFileProvider;
  tracker::AvailabilityReporterObserverPtr testService;
};
// The network-test peer service, the random-file server and the runner, over `app` as far as
// the signing service (not yet made).
NetworkInspectParts WireNetworkInspect(const commons::Context& ctx,
                                       const p2p::common::LoggerBearerPtr& bearer,
                                       const InitAppBundle& app);

// Release-bundle pre-fetch: what takes the bundles the tracker announces.
struct ReleaseBundleParts {
  tracker::ReleaseBundleConsumer consumer;
};
// The release-bundle service over the download-and-send service, the state store, the key
// service, the configuration and `app.releaseBundleMap`.
ReleaseBundleParts WireReleaseBundles(const commons::Context& ctx,
                                      const p2p::common::LoggerBearerPtr& bearer,
                                      const InitAppBundle& app);

// Docker registry proxy: its routes on the HTTP front.
struct DockerParts {
  p2p::common::handler::InternalHandler dockerProxy;
  p2p::common::handler::InternalHandler releaseBundleLatest;
};
// The docker service over `app.releaseBundleMap` and its handlers, over `app.reverseProxy`.
DockerParts WireDocker(const commons::Context& ctx, const p2p::common::LoggerBearerPtr& bearer,
                       const InitAppBundle& app);

// The generic download proxy's route ("/api/v1/peer/download/*filename"), over the
// download-and-send service, the authentication service, the key service and `app.reverseProxy`.
p2p::common::handler::InternalHandler WireDownloadProxy(const commons::Context& ctx,
                                                        const p2p::common::LoggerBearerPtr& bearer,
                                                        const InitAppBundle& app);

// The forward proxy's CONNECT handler; its CA is named after selfHttpAddress, so it is wired
// once the self address is resolved.
ConnectHandler WireForwardProxy(const commons::Context& ctx,
                                const p2p::common::LoggerBearerPtr& bearer,
                                const InitAppBundle& app);

}  // namespace p2p::client::application
