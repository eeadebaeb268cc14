#include "p2p/common/rpc/status.h"

namespace p2p::common::rpc {

grpc::Status ToGrpcStatus(const commons::Error& err) {
  // Every kind carries a code, but only the general kinds mean it for the caller.
  const commons::ErrorKind& general = commons::kinds::ForCode(err.code());
  if (&err.kind() != &general) return grpc::Status(grpc::StatusCode::UNKNOWN, err.message());
  return grpc::Status(static_cast<grpc::StatusCode>(err.code()), err.message());
}

grpc::Status ToGrpcStatus(const commons::Status& result) {
  return result ? grpc::Status::OK : ToGrpcStatus(result.error());
}

commons::Status FromGrpcStatus(const grpc::Status& status) {
  if (status.ok()) return {};
  const auto code = static_cast<commons::Code>(status.error_code());
  return commons::Unexpected(commons::Error(commons::kinds::ForCode(code), status.error_message()));
}

}  // namespace p2p::common::rpc
