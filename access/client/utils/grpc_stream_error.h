// The receive error of a change stream from the status its gRPC call finished with: OK (the
// server ended the stream) is kEndOfStream of stream_policy.h, any other status the general kind
// of its code with the status message.
#pragma once

#include "commons/base/error.h"

namespace grpc {
class Status;
}  // namespace grpc

namespace access_client::utils {

commons::Error StreamRecvError(const grpc::Status& status);

}  // namespace access_client::utils
