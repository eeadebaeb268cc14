#include "p2p/common/pieces/piece_stream.h"

#include <utility>

#include "p2p/common/pieces/piece_message.h"

namespace p2p::common::pieces {
namespace {

namespace pb = com::tarvos::p2p::v1::client;

}  // namespace

RawPieceStub::RawPieceStub(std::shared_ptr<grpc::ChannelInterface> channel)
    : channel_(std::move(channel)),
      method_(kGetPieceMethod, grpc::internal::RpcMethod::SERVER_STREAMING, channel_) {}

std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> RawPieceStub::GetPiece(
    grpc::ClientContext* call, const pb::GetPieceRequest& request) {
  return std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>>(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel_.get(), method_, call,
                                                                    request));
}

ReceiveIntoFunc GetPieceRawReceiver(grpc::ClientReaderInterface<grpc::ByteBuffer>& reader,
                                    grpc::ByteBuffer& scratch) {
  return [&reader, &scratch](std::span<char> space) -> commons::Result<std::optional<size_t>> {
    if (reader.Read(&scratch)) {
      commons::Result<size_t> n = CopyPieceData(scratch, space);
      if (!n) return commons::Unexpected(n.error());
      return std::optional<size_t>(*n);
    }
    commons::Status end = rpc::FromGrpcStatus(reader.Finish());
    if (!end) return commons::Unexpected(end.error());
    return std::optional<size_t>();
  };
}

}  // namespace p2p::common::pieces
