#include "access/client/rpc/grpc_stream_error.h"

#include <grpcpp/support/status.h>

#include "access/client/rpc/stream_policy.h"

namespace access_client::rpc {

commons::Error StreamRecvError(const grpc::Status& status, const commons::Context& streamCtx) {
  if (status.ok()) return commons::Error(kEndOfStream, "EOF");
  auto ended = streamCtx.Err();
  if (status.error_code() == grpc::StatusCode::CANCELLED && ended &&
      ended->code() == commons::Code::kDeadlineExceeded) {
    return commons::Error(commons::kinds::kDeadlineExceeded, "Deadline Exceeded");
  }
  return commons::Error(commons::kinds::ForCode(static_cast<commons::Code>(status.error_code())),
                        status.error_message());
}

}  // namespace access_client::rpc
