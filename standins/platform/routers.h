// The node routers of platform-sim: one port per node that serves HTTP/1.1 and cleartext gRPC
// (h2c) at once, as a node's router does.
//
// Each accepted connection is sorted by its first bytes, read with MSG_PEEK so that nothing is
// taken off the socket: the HTTP/2 client preface means gRPC and goes to the node's grpc::Server
// (grpc::AddInsecureChannelFromFd); the first byte that differs from it means HTTP/1.1 and goes
// to the node's platform_http server (Server::ServeConnection). One thread polls every listener
// and every connection still being sorted, so a client that sends nothing holds nobody up; one
// that sends nothing for a minute is closed.
//
// On a node's port:
//   gRPC: the router registry (com.tarvos.router.v1.registry.ServiceResource, no
//   authentication), the access services (AccessServices), and every other call forwarded by
//   GrpcForwarder.
//   HTTP: "/access/..." to the access REST API in process; "/depotry/<rest>" to the Depotry base
//   URL joined with "/<rest>" (503 without one); anything else by the registered HTTP1 rules of
//   the node that "X-Tarvos-Route-To" names, else of the port's own node (the first registration
//   of that node whose rule takes the raw path). A named node that cannot be served gets 503; a
//   request without the header that no rule takes gets 404; a target that refuses the connection
//   or breaks off before its status line, 502.
//
// Every port listens on 127.0.0.1 and, where the host has it, on ::1 at the same port.
//
// Thread safety: Start and destruction by the owner; everything else runs on the routers' own
// threads and gRPC's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commons/base/error.h"
#include "standins/platform/route_registry.h"
#include "standins/platform/sim.h"

namespace standins::platform {

struct RouterOptions {
  // Node ids with their ports (0: any free one), in order.
  std::vector<std::pair<std::string, uint16_t>> nodes;
  // Where "/depotry/" goes: "http://host[:port][/prefix]"; empty: nowhere (503).
  std::string depotry_url;
};

class Routers {
 public:
  // Binds every node's port and starts serving. `sim` and `registry` must outlive the routers.
  static commons::Result<std::unique_ptr<Routers>> Start(Sim& sim, RouteRegistry& registry,
                                                         RouterOptions options);
  ~Routers();
  Routers(const Routers&) = delete;
  Routers& operator=(const Routers&) = delete;

  // Node ids with the ports bound, in the order given.
  std::vector<std::pair<std::string, uint16_t>> Ports() const;

 private:
  struct Impl;
  explicit Routers(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace standins::platform
