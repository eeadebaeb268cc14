#include "access/client/grpc_client/grpc_status.h"

namespace access_client::grpc_client {

commons::Status FromGrpcStatus(const grpc::Status& status, const commons::Context& ctx) {
  if (status.ok()) return {};
  const auto code = static_cast<commons::Code>(status.error_code());
  if (code == commons::Code::kCancelled || code == commons::Code::kDeadlineExceeded) {
    if (auto ended = ctx.Err()) return commons::Unexpected(*ended);
  }
  return commons::Unexpected(commons::Error(commons::kinds::ForCode(code), status.error_message()));
}

}  // namespace access_client::grpc_client
