// Binds a gRPC call to a request context, so that every gRPC call of the system stops with its
// context. Used for each call the access client makes, and by its connection's interceptor.
#pragma once

#include "commons/base/context.h"

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace access_client::traceid_appender {

// Copies the context's outgoing metadata (traceid_appender.h) into the call, leaving out entries
// that gRPC cannot send (a key outside [a-z0-9-_.], a value outside printable ASCII unless the key
// ends in "-bin"); gives the call the context's deadline; cancels the call when the context ends
// (at once when it has ended). Call before the call starts; keep the registration until the call
// has finished, and destroy it before `call`.
[[nodiscard]] commons::DoneRegistration PrepareClientContext(const commons::Context& ctx,
                                                             grpc::ClientContext& call);

}  // namespace access_client::traceid_appender
