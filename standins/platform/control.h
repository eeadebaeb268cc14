// The control API under "/_sim/" that tests use to inspect the sim and arm its faults; the
// fixture in standins/testing/platform_sim.h documents every call. Control calls are neither
// journaled nor counted.
#pragma once

#include "commons/base/error.h"
#include "platform/http/router.h"
#include "standins/platform/route_registry.h"
#include "standins/platform/sim.h"

namespace standins::platform {

// `sim` and `registry` must outlive the router.
commons::Status AddControlRoutes(::platform::http::Router& router, Sim& sim,
                                 const RouteRegistry& registry);

}  // namespace standins::platform
