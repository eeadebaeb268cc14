// The access service's REST API under "/access/", as services reach it through their router:
// ping, join, the two certificates, certificate signing, shared settings, users, groups,
// permissions and the gRPC address.
//
// Every request is journaled and counted (as "<METHOD> <route>") and passes the REST fault
// switches (matched on the decoded path) before it is answered. Calls that need an admin token
// ("Authorization: Bearer <live admin token>") get 401 without one; errors carry the access
// service's error record.
//
// Thread safety: the routes may serve any number of requests at once.
#pragma once

#include <string>

#include "commons/base/error.h"
#include "platform/http/router.h"
#include "standins/platform/sim.h"

namespace standins::platform {

struct AccessRestOptions {
  // What connection information answers: the "host:port" of the access gRPC service.
  std::string grpc_info;
};

// Registers the routes on `router`, which must match on raw paths (a user name holding "%2F"
// stays one segment). `sim` must outlive the router.
commons::Status AddAccessRoutes(::platform::http::Router& router, Sim& sim,
                                AccessRestOptions options);

}  // namespace standins::platform
