// The peer's HTTP front: one server on ":" + httpPort (every interface), TLS with the peer's
// certificate unless `http` is set, one router for every request.
//
// Every request, unmatched ones included, passes in order: the request log (one line on standard
// output), the recovery step (a handler's exception is printed with its stack on standard error
// and answered 500, or the reply cut off when it had begun), and the CONNECT slot, which takes
// every request whose method is "CONNECT" whatever its target. Then the routes, in this order:
//   /api/v1/peer/download/*filename      any method   HttpFrontHandlers::generic_proxy
//   /api/v1/peer/ping                    GET          SystemHttpHandler::Ping
//   /api/v1/peer/docker/bundle/latest/:image  GET     HttpFrontHandlers::release_bundle_latest
//   /v2/*any, /token/*any, /depotry/*any any method   HttpFrontHandlers::docker_proxy
// and, with `profilingEnabled`, the profiling routes under /debug/pprof. Matching uses the path as
// sent, so "%2F" stays inside its segment; parameters are then percent-decoded once. A path that
// differs from a route by a trailing slash is redirected (301 for GET, 307 otherwise); no route:
// 404 "404 page not found". "Any method" is GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE,
// CONNECT and TRACE; a GET route does not answer HEAD.
//
// Time limits: a request head must arrive within head_timeout of its first byte, and a kept-alive
// connection may wait idle_timeout for its next request (also each wait inside a body); nothing
// limits a streamed reply, a long-running handler or a connection taken over by a tunnel.
//
// Thread safety: the router and handlers are fixed before the listening task starts; the
// server's calls are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/handler/system_handler.h"
#include "p2p/common/handler/internal_context.h"
#include "platform/http/router.h"
#include "platform/http/stream.h"

namespace p2p::client::application {

class HttpServer;

// Answers a request whose method is "CONNECT". What arrives through the tunnel goes back to the
// front with HttpServer::ServeConnection, to be served by the same router.
using ConnectHandler = std::function<void(platform::http::Request&, platform::http::ResponseWriter&,
                                          HttpServer& front)>;

// The handlers of the routes that other parts of the peer serve. One left empty answers 501 with
// an empty body.
struct HttpFrontHandlers {
  // "/api/v1/peer/download/*filename", any method: the generic download proxy.
  p2p::common::handler::InternalHandler generic_proxy = nullptr;
  // "/api/v1/peer/docker/bundle/latest/:image", GET: the latest release-bundle tag.
  p2p::common::handler::InternalHandler release_bundle_latest = nullptr;
  // "/v2/*any", "/token/*any" and "/depotry/*any", any method: the docker registry proxy.
  p2p::common::handler::InternalHandler docker_proxy = nullptr;
  // Every CONNECT request: the forward proxy.
  ConnectHandler connect = nullptr;
};

// What the configuration does not say.
struct HttpFrontOptions {
  // The interface to bind; empty: every interface.
  std::string host = "";
  // Instead of httpPort (0: a free port), for tests.
  std::optional<uint16_t> port = std::nullopt;
  // The longest a request head may take from its first byte.
  commons::Duration head_timeout = std::chrono::seconds(30);
  // The longest wait for a client's next byte: between requests and inside one.
  commons::Duration idle_timeout = std::chrono::seconds(60);
  // Connections served at once (tunnels taken over do not count).
  size_t max_connections = 256;
  // The TLS identity as PEM texts; when both are empty the certificate and key files of the
  // certificates folder are read, when the listening task starts.
  std::string certificate_pem = "";
  std::string key_pem = "";
  // Request-log lines and fault reports; null: standard output and standard error.
  std::function<void(std::string_view)> request_log = nullptr;
  std::function<void(std::string_view)> fault_report = nullptr;
};

class HttpServer {
 public:
  virtual ~HttpServer() = default;

  // ":" and the port, as configured.
  virtual const std::string& ListenAddress() const = 0;
  // Waits until the listening task listens (its port) or ended without listening (none), or
  // `ctx` ended (none).
  virtual std::optional<uint16_t> WaitListening(const commons::Context& ctx) = 0;
  // Serves a connection accepted elsewhere (a tunnel's inner stream) with the front's router,
  // time-outs and keep-alive; `already_read` is read before the stream's own bytes.
  virtual void ServeConnection(platform::http::StreamPtr stream, std::string already_read) = 0;
  // Closes the listener and every connection at once, without waiting for requests in progress;
  // returns once the listening task ended.
  virtual commons::Status Close() = 0;
};

using HttpServerPtr = std::shared_ptr<HttpServer>;

// Builds the router and the server and starts the listening task, which logs "Peer HTTP server
// starting on: %s\n", reads `http` once, opens the listener and serves until closed. A listener
// that cannot open, or certificate files that cannot be used, are logged at panic level "Error
// trying to listening on %s: %+v", which ends the program.
HttpServerPtr InitAndListenHttpServer(const commons::Context& ctx,
                                      p2p::client::config::ServicePtr configService,
                                      commons::log::LoggerPtr logger,
                                      p2p::client::handler::SystemHttpHandlerPtr systemHttpHandler,
                                      HttpFrontHandlers handlers, HttpFrontOptions options = {});

// Closes the server at once; a failure is logged at panic level "Could not shutdown http server
// gracefully: %+v".
void CloseHttpServer(HttpServer& server, commons::log::Logger& logger, const commons::Context& ctx);

// The router of the front, with `front` for the CONNECT slot; for the front itself and tests.
std::shared_ptr<platform::http::Router> NewFrontRouter(
    const p2p::client::config::ClientConfig& config,
    p2p::client::handler::SystemHttpHandlerPtr systemHttpHandler, HttpFrontHandlers handlers,
    HttpServer* front, const HttpFrontOptions& options);

}  // namespace p2p::client::application
