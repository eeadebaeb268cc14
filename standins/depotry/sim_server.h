// The HTTP side of the Depotry stand-in: a listener on 127.0.0.1 and one thread per connection.
#pragma once

#include <cstdint>
#include <functional>

#include "commons/base/error.h"
#include "standins/depotry/sim_state.h"

namespace standins::depotry {

// Binds 127.0.0.1:port (0 picks a free port), calls on_listening with the bound port once the
// socket accepts connections, then serves until accepting fails for good.
commons::Status Serve(SimState& state, uint16_t port,
                      const std::function<void(uint16_t)>& on_listening);

}  // namespace standins::depotry
