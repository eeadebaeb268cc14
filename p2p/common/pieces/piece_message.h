// The wire form of a GetPieceResponse (one bytes field, `data`) built and read without copying the
// data through a message object: the server's message references the served piece, and the
// receiver copies each message's data once, straight into its piece buffer.
//
//   writer->Write(PieceMessage(subpiece, owner));
//   auto n = CopyPieceData(received, space);   // *n > space.size(): nothing written
//
// Both produce and accept exactly what the generated message class does.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <grpcpp/support/byte_buffer.h>

#include "commons/base/error.h"
#include "p2p/common/pieces/file_service.h"

namespace p2p::common::pieces {

// The full name of ProviderResource's GetPiece, for the raw server method and client stub.
inline constexpr char kGetPieceMethod[] = "/com.tarvos.p2p.v1.client.ProviderResource/GetPiece";

// The serialized GetPieceResponse of `data`; the data is referenced, not copied, and `owner` is
// held until gRPC drops its last reference to it.
grpc::ByteBuffer PieceMessage(std::string_view data, const PieceOwner& owner);

// The length of the `data` of the serialized GetPieceResponse in `message`, its bytes copied to the
// front of `out` when they fit; when they do not, nothing is written. A message that does not
// parse is an error.
commons::Result<size_t> CopyPieceData(const grpc::ByteBuffer& message, std::span<char> out);

}  // namespace p2p::common::pieces
