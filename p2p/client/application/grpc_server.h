// The peer's one TLS gRPC server, which other peers call for pieces, whole files, network-test
// data and the lean tracker's services. Its identity is a certificate that the tracker signs at
// every start.
//
//   auto server = InitGrpcSecureServerForPeer(ctx, logger, *signing, *joinStub, certsFolder,
//                                             [&](PeerGrpcServer& s) { s.RegisterService(...); });
//   (*server)->RegisterService(leanTrackerService);      // still before serving
//   ServeGrpcServer(processCtx, logger, cfg->GetSelfGrpcAddress(), **server);
//   ...
//   (*server)->Stop();                                   // at shutdown: at once
//
// gRPC C++ cannot add a service to a running server, so the server is built in two steps: it
// collects services until ServeGrpcServer starts it. No server option beyond the TLS credentials
// is set (no client certificate is asked for), so gRPC's defaults hold: a received message may be
// at most 4 MiB and sending is unlimited; the peer network's message-size cap is not applied here.
//
// Failures of the start are logged at panic level with the texts below, which ends the peer; for
// a logger that does not stop, they are also returned.
//
// Threads: the start-up task builds and starts the server; Stop may run on any thread while calls
// are served. The server keeps the services it was given alive until it is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "p2p/client/service/certificate/certificate_service.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace p2p::client::application {

class PeerGrpcServer {
 public:
  virtual ~PeerGrpcServer() = default;
  // Adds a service in registration order; refused once the server serves (or has stopped).
  virtual commons::Status RegisterService(std::shared_ptr<grpc::Service> service) = 0;
  // Listens on `listenAddress` and serves; ServeGrpcServer is the way in, with the panic lines.
  virtual commons::Status Start(const std::string& listenAddress) = 0;
  // The port the server listens on; 0 before serving.
  virtual int Port() const = 0;
  // Closes the listener and every connection and cancels the calls in progress at once (no grace
  // period); returns when their handlers have seen the cancel. Idempotent, and final also before
  // serving.
  virtual void Stop() = 0;
};
using PeerGrpcServerPtr = std::unique_ptr<PeerGrpcServer>;

using RegisterServicesFunc = std::function<void(PeerGrpcServer&)>;

// Logs "Setting up secure server", has `signing` obtain a certificate over `joinClient`, writes
// "tarvos_peer.crt" (the decoded PEM) and "tarvos_peer.key" (PKCS #8 PEM) into
// `certificatesFolder` (both 0600, replaced at every start), builds the TLS credentials from them
// and calls `registerServices`. Returns the server, not yet serving.
commons::Result<PeerGrpcServerPtr> InitGrpcSecureServerForPeer(
    const commons::Context& ctx, commons::log::Logger& logger, certificate::SigningService& signing,
    certificate::PeerJoinClient& joinClient, const std::string& certificatesFolder,
    const RegisterServicesFunc& registerServices);

// The address to listen on for `selfGrpcAddress`: "host:port" -> "0.0.0.0:port", whatever the
// host; "[v6]:port" -> "[::]:port"; an address without a colon as it is. An address whose port
// cannot be told (a bare IPv6 literal, an empty port) is an error: listening on "0.0.0.0:" would
// take a random port.
commons::Result<std::string> ListenAddress(std::string_view selfGrpcAddress);

// Listens on ListenAddress(selfGrpcAddress) and starts serving; returns once the server serves.
// A failure to listen: "Failed to listen: %+v, Cause: %+v" (address, error).
commons::Status ServeGrpcServer(const commons::Context& ctx, commons::log::Logger& logger,
                                std::string_view selfGrpcAddress, PeerGrpcServer& server);

}  // namespace p2p::client::application
