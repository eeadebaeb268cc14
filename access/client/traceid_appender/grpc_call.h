// Binds a gRPC call to a request context, so that every gRPC call of the system stops with its
// context. Used for each call the access client makes, and by its connection's interceptor.
#pragma once

#include <functional>

#include "commons/base/context.h"
#include "commons/base/error.h"

namespace grpc {
class ClientContext;
class Status;
}  // namespace grpc

namespace access_client::traceid_appender {

// Copies the context's outgoing metadata (traceid_appender.h) into the call, leaving out entries
// that gRPC cannot send (a key outside [a-z0-9-_.], a value outside printable ASCII unless the key
// ends in "-bin"); gives the call the context's deadline; cancels the call when the context ends
// (at once when it has ended). Call before the call starts; keep the registration until the call
// has finished, and destroy it before `call`.
[[nodiscard]] commons::DoneRegistration PrepareClientContext(const commons::Context& ctx,
                                                             grpc::ClientContext& call);

// The error of a failed call: the general kind of its code, with the text gRPC's own clients
// print ("rpc error: code = Unavailable desc = <message>").
commons::Error StatusError(const grpc::Status& status);

// Runs one unary call on a cancellable child of `ctx` that ends when the call returns, with the
// call prepared as PrepareClientContext does.
grpc::Status CallWithContext(const commons::Context& ctx,
                             const std::function<grpc::Status(grpc::ClientContext&)>& call);

}  // namespace access_client::traceid_appender
