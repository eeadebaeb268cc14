// The tracker's gRPC listeners: the shared start operation with its access-log interceptor, the
// three listeners of a tracker node and the TLS identity of the main one.
//
//   auto server = StartGrpcServer(ctx, bearer, [&](grpc::ServerBuilder& b) { b.RegisterService(&s);
//   },
//                                 ":8850", {.maximumMessageSizeMb = 2000});
//   closeList = ConfigureGrpcLocalServer(ctx, config, bearer, provider, bundle, options,
//   closeList);
//
// Every failure (address in use or not allowed, TLS set-up) is logged at panic level, which
// throws commons::PanicError: the caller's task must not recover from it (the tracker ends the
// process). A server's stop function shuts it down at once: the listening socket and every
// connection close and calls in progress end.
//
// A listen address ":<port>" means every interface. Port reuse is off, so an address held by
// another socket is refused instead of shared.
//
// Thread safety: start-up functions run on the start-up task; the servers serve from gRPC's own
// threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "commons/base/context.h"
#include "commons/log/logger.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/application/application.h"
#include "p2p/common/logging/logging.h"
#include "p2p/tracker/application/app_bundle.h"
#include "p2p/tracker/config/tracker_config.h"

namespace p2p::tracker::application {

using CloseList = std::vector<p2p::common::application::Closer>;
// Registers services on the server being built.
using RegisterFunc = std::function<void(grpc::ServerBuilder&)>;

struct ServerOptions {
  int64_t maximumMessageSizeMb = 0;  // both directions, on every listener
};

// Logs "[grpc][unary|stream][<duration>][/<service>/<method>][<code>]" at info level after every
// call: 0 for success, the status's code otherwise (an error without a status reaches gRPC as
// UNKNOWN, 2).
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewLogInterceptorFactory(
    commons::log::LoggerPtr logger);

// A plain server with the access-log interceptor (logger "grpc"); logs "Starting on <address>".
std::shared_ptr<grpc::Server> StartGrpcServer(const commons::Context& ctx,
                                              const p2p::common::LoggerBearer& bearer,
                                              const RegisterFunc& registerServices,
                                              const std::string& address,
                                              const ServerOptions& options);

// The services of the loopback and main listeners, in their order, each only when its handler
// exists; `provider` may be null.
RegisterFunc ConfigureSecureServer(std::shared_ptr<grpc::Service> provider,
                                   const InitAppBundle& bundle);
// The same services as a list, for a server that takes them one by one (the peer's, which hosts
// a lean tracker).
std::vector<std::shared_ptr<grpc::Service>> SecureServerServices(
    std::shared_ptr<grpc::Service> provider, const InitAppBundle& bundle);

// Loopback: "localhost:<internalPort>", no TLS, logger "localhost-grpc".
CloseList ConfigureGrpcLocalServer(const commons::Context& ctx,
                                   const p2p::tracker::config::TrackerConfig& config,
                                   const p2p::common::LoggerBearer& bearer,
                                   std::shared_ptr<grpc::Service> provider,
                                   const InitAppBundle& bundle, const ServerOptions& options,
                                   CloseList closeList);
// Plain: ":<insecurePort>", the root certificate service only, with the access-log interceptor.
CloseList ConfigureGrpcInsecureServer(const commons::Context& ctx,
                                      const p2p::tracker::config::TrackerConfig& config,
                                      const p2p::common::LoggerBearer& bearer,
                                      const InitAppBundle& bundle, const ServerOptions& options,
                                      CloseList closeList);
// Main: ":<port>", TLS unless forceInsecureServer, logger "ssl-logger".
CloseList ConfigureGrpcSecureServer(const commons::Context& ctx,
                                    const p2p::tracker::config::TrackerConfig& config,
                                    const p2p::common::LoggerBearer& bearer,
                                    p2p::common::access_wrapper::AccessWrapper& access,
                                    std::shared_ptr<grpc::Service> provider,
                                    const InitAppBundle& bundle, const ServerOptions& options,
                                    CloseList closeList);

// A fresh key pair signed by the access service for the host of `selfAddress`, as server
// credentials that ask no client certificate.
std::shared_ptr<grpc::ServerCredentials> GetSecuredServerOptions(
    const commons::Context& ctx, commons::log::Logger& logger, const std::string& selfAddress,
    p2p::common::access_wrapper::AccessWrapper& access);

// A DER key as a PEM block under `label`.
std::string PemBlock(std::string_view label, std::string_view der);

}  // namespace p2p::tracker::application
