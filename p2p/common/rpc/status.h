// Errors across the gRPC boundary of the peer network, for every handler and client wrapper.
//
// A handler's error whose kind is one of the general kinds of commons/base/error.h (one per gRPC
// code) reaches the caller with that code; any other error, a component's own kind included,
// reaches it as UNKNOWN. The message is the error's text either way. On the calling side a failed
// status becomes an error of the general kind of its code, with the message unchanged:
//
//   return ToGrpcStatus(commons::Errorf(commons::kinds::kResourceExhausted, "maximum ..."));
//   commons::Status s = FromGrpcStatus(stub->GetMetaInfo(&context, request, &reply));
//   if (!s && &s.error().kind() == &commons::kinds::kResourceExhausted) ...
#pragma once

#include <grpcpp/support/status.h>

#include "commons/base/error.h"

namespace p2p::common::rpc {

grpc::Status ToGrpcStatus(const commons::Error& err);
// OK on success.
grpc::Status ToGrpcStatus(const commons::Status& result);

// Success for OK.
commons::Status FromGrpcStatus(const grpc::Status& status);

}  // namespace p2p::common::rpc
