// A gRPC call's status as the access client's error. Pure functions, safe from any thread.
#pragma once

#include <grpcpp/support/status.h>

#include "commons/base/context.h"
#include "commons/base/error.h"

namespace access_client::rpc {

// Success for OK; otherwise an error of the general kind of the status code
// (commons::kinds::ForCode) with the status message unchanged. A call that failed because its
// context ended (CANCELLED or DEADLINE_EXCEEDED while `ctx` has ended, or DEADLINE_EXCEEDED once
// its deadline has passed) gives the context's error, "context canceled" or "context deadline
// exceeded".
commons::Status FromGrpcStatus(const grpc::Status& status, const commons::Context& ctx);

}  // namespace access_client::rpc
