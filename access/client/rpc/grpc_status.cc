#include "access/client/rpc/grpc_status.h"

namespace access_client::rpc {

commons::Status FromGrpcStatus(const grpc::Status& status, const commons::Context& ctx) {
  if (status.ok()) return {};
  const auto code = static_cast<commons::Code>(status.error_code());
  if (code == commons::Code::kCancelled || code == commons::Code::kDeadlineExceeded) {
    if (auto ended = ctx.Err()) return commons::Unexpected(*ended);
    // The call carries the context's deadline, and gRPC's timer may fire before the context's.
    if (auto deadline = ctx.Deadline(); code == commons::Code::kDeadlineExceeded && deadline &&
                                        commons::Clock::now() >= *deadline) {
      return commons::Unexpected(commons::DeadlineExceededError());
    }
  }
  return commons::Unexpected(commons::Error(commons::kinds::ForCode(code), status.error_message()));
}

}  // namespace access_client::rpc
