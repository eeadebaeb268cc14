// The receive function of ReceivePieceFromStreaming over a GetPiece client stream: the data of
// each message, then, at the end, nothing for status OK or the status as an error.
//
//   GetPieceResponse scratch;
//   auto reader = stub->GetPiece(&call, request);
//   auto piece = ReceivePieceFromStreaming(ctx, 0, *limiter, GetPieceReceiver(*reader, scratch));
//
// RawPieceStub reads the same stream as raw messages whose data goes straight into the receiver's
// buffer, one copy instead of a parse into a message and a copy out of it:
//
//   RawPieceStub raw(channel);                  // once per channel
//   grpc::ByteBuffer scratch;
//   auto reader = raw.GetPiece(&call, request);
//   auto piece = ReceivePieceFromStreaming(ctx, 0, *limiter, GetPieceRawReceiver(*reader,
//   scratch));
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include "p2p/common/pieces/receive.h"
#include "p2p/common/protocols/file_provider.pb.h"
#include "p2p/common/rpc/status.h"

namespace p2p::common::pieces {

// `scratch` holds the last message; both must outlive the returned function.
inline ReceiveFunc GetPieceReceiver(
    grpc::ClientReaderInterface<com::tarvos::p2p::v1::client::GetPieceResponse>& reader,
    com::tarvos::p2p::v1::client::GetPieceResponse& scratch) {
  return [&reader, &scratch]() -> commons::Result<std::optional<std::string_view>> {
    if (reader.Read(&scratch)) return std::optional<std::string_view>(scratch.data());
    commons::Status end = rpc::FromGrpcStatus(reader.Finish());
    if (!end) return commons::Unexpected(end.error());
    return std::optional<std::string_view>();
  };
}

// ProviderResource's GetPiece with the response messages left serialized. Thread safety: any
// number of calls at once, like a generated stub.
class RawPieceStub {
 public:
  explicit RawPieceStub(std::shared_ptr<grpc::ChannelInterface> channel);
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> GetPiece(
      grpc::ClientContext* call, const com::tarvos::p2p::v1::client::GetPieceRequest& request);

 private:
  const std::shared_ptr<grpc::ChannelInterface> channel_;
  const grpc::internal::RpcMethod method_;
};

// Each message's data copied straight into the space the receiver gives; a message that does not
// parse fails the stream (the caller drops the call, which cancels it). `scratch` holds the last
// message; both must outlive the returned function.
ReceiveIntoFunc GetPieceRawReceiver(grpc::ClientReaderInterface<grpc::ByteBuffer>& reader,
                                    grpc::ByteBuffer& scratch);

}  // namespace p2p::common::pieces
