#include "p2p/common/rpc/message_size.h"

#include <algorithm>
#include <limits>

#include <grpcpp/server_builder.h>

namespace p2p::common::rpc {

int MessageSizeLimitBytes(int64_t maximum_message_size_mb) {
  constexpr int64_t kMiB = 1048576;
  constexpr int64_t kMax = std::numeric_limits<int>::max();
  if (maximum_message_size_mb <= 0) return 0;
  if (maximum_message_size_mb > kMax / kMiB) return static_cast<int>(kMax);
  return static_cast<int>(maximum_message_size_mb * kMiB);
}

void ApplyMessageSizeLimit(grpc::ServerBuilder& builder, int64_t maximum_message_size_mb) {
  const int limit = MessageSizeLimitBytes(maximum_message_size_mb);
  builder.SetMaxReceiveMessageSize(limit);
  builder.SetMaxSendMessageSize(limit);
}

void ApplyMessageSizeLimit(grpc::ChannelArguments& args, int64_t maximum_message_size_mb) {
  const int limit = MessageSizeLimitBytes(maximum_message_size_mb);
  args.SetMaxReceiveMessageSize(limit);
  args.SetMaxSendMessageSize(limit);
}

}  // namespace p2p::common::rpc
