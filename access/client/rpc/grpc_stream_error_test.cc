#include "access/client/rpc/grpc_stream_error.h"

#include <grpcpp/support/status.h>

#include <gtest/gtest.h>

#include "access/client/rpc/stream_policy.h"

namespace access_client::rpc {
namespace {

TEST(StreamRecvErrorTest, StatusesAsReceiveErrors) {
  const commons::Context running = commons::Context::Background();
  auto [cancelled, cancel] = commons::WithCancel(running);
  cancel();
  auto [expired, stop] = commons::WithTimeout(running, commons::Duration(0));
  (void)expired.SleepFor(std::chrono::seconds(10));  // returns once the deadline has passed
  struct Case {
    grpc::StatusCode code;
    const commons::Context& ctx;
    commons::Code want;
  };
  const Case cases[] = {
      {grpc::StatusCode::UNAVAILABLE, running, commons::Code::kUnavailable},
      {grpc::StatusCode::CANCELLED, running, commons::Code::kCancelled},
      {grpc::StatusCode::CANCELLED, cancelled, commons::Code::kCancelled},
      {grpc::StatusCode::CANCELLED, expired, commons::Code::kDeadlineExceeded},
      {grpc::StatusCode::DEADLINE_EXCEEDED, expired, commons::Code::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    auto err = StreamRecvError(grpc::Status(c.code, "m"), c.ctx);
    EXPECT_EQ(err.code(), c.want) << c.code;
    EXPECT_FALSE(err.Is(kEndOfStream));
  }
  EXPECT_TRUE(StreamRecvError(grpc::Status::OK, running).Is(kEndOfStream));
  stop();
}

}  // namespace
}  // namespace access_client::rpc
