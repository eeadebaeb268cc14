// The receive function of ReceivePieceFromStreaming over a GetPiece client stream: the data of
// each message, then, at the end, nothing for status OK or the status as an error.
//
//   GetPieceResponse scratch;
//   auto reader = stub->GetPiece(&call, request);
//   auto piece = ReceivePieceFromStreaming(0, *limiter, GetPieceReceiver(*reader, scratch));
#pragma once

#include <optional>
#include <string_view>

#include <grpcpp/support/sync_stream.h>

#include "p2p/common/grpc_util/status.h"
#include "p2p/common/pkg/file/receive.h"
#include "p2p/common/pkg/model/file_provider.pb.h"

namespace p2p::common::file {

// `scratch` holds the last message; both must outlive the returned function.
inline ReceiveFunc GetPieceReceiver(
    grpc::ClientReaderInterface<com::tarvos::p2p::v1::client::GetPieceResponse>& reader,
    com::tarvos::p2p::v1::client::GetPieceResponse& scratch) {
  return [&reader, &scratch]() -> commons::Result<std::optional<std::string_view>> {
    if (reader.Read(&scratch)) return std::optional<std::string_view>(scratch.data());
    commons::Status end = grpc_util::FromGrpcStatus(reader.Finish());
    if (!end) return commons::Unexpected(end.error());
    return std::optional<std::string_view>();
  };
}

}  // namespace p2p::common::file
