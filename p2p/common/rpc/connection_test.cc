#include "p2p/common/rpc/connection.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

namespace p2p::common::rpc {
namespace {

TEST(CloseConnectionTest, ReleasesTheCallersReferenceOnly) {
  auto logger = commons::log::NilLogger();
  std::shared_ptr<grpc::Channel> none;
  CloseConnection(commons::Context::Background(), *logger, none);

  auto conn = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  std::weak_ptr<grpc::Channel> watch = conn;
  auto other = conn;
  CloseConnection(commons::Context::Background(), *logger, conn);
  EXPECT_EQ(conn, nullptr);
  EXPECT_FALSE(watch.expired());
  CloseConnection(commons::Context::Background(), *logger, other);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace p2p::common::rpc
