// The receive error of a change stream from the status its gRPC call finished with: OK (the
// server ended the stream) is kEndOfStream of stream_policy.h, any other status the general kind
// of its code with the status message.
//
// A stream whose context carries the subscription cycle as deadline and cancels the call when it
// ends (PrepareClientContext) may see CANCELLED at the end of the cycle, when
// the context's timer wins over gRPC's own deadline: that is reported as DEADLINE_EXCEEDED, so
// the stream policy renews the stream instead of ending it for good.
#pragma once

#include "commons/base/context.h"
#include "commons/base/error.h"

namespace grpc {
class Status;
}  // namespace grpc

namespace access_client::rpc {

commons::Error StreamRecvError(const grpc::Status& status, const commons::Context& streamCtx);

}  // namespace access_client::rpc
