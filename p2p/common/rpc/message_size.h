// The largest message that a gRPC end of the peer network sends or receives.
//
// gRPC refuses received messages over 4 MiB by default, and an availability reply of a medium
// network is larger; every server and channel of the peer network takes the configured limit
// here instead (the peer's own TLS server keeps gRPC's defaults). Safe from any thread.
//
//   grpc::ServerBuilder builder;
//   ApplyMessageSizeLimit(builder, config.GetMaximumMessageSizeMb());
#pragma once

#include <cstdint>

#include <grpcpp/support/channel_arguments.h>

namespace grpc {
class ServerBuilder;
}  // namespace grpc

namespace p2p::common::rpc {

// `maximum_message_size_mb` MiB in bytes, as gRPC takes it: an int, so 2048 MiB and more become
// the largest int; a negative count becomes 0.
int MessageSizeLimitBytes(int64_t maximum_message_size_mb);

// Sets the limit for both directions.
void ApplyMessageSizeLimit(grpc::ServerBuilder& builder, int64_t maximum_message_size_mb);
void ApplyMessageSizeLimit(grpc::ChannelArguments& args, int64_t maximum_message_size_mb);

}  // namespace p2p::common::rpc
