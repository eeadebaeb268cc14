// The direct-mode client's dial: the admin token travels in clear over its gRPC connection, so an
// address from the connection information that is not of this machine is refused before any dial.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/client/facade/access_client.h"
#include "access/client/projects/fake_projects_testutil.h"
#include "access/client/testing/scripted_server_testutil.h"
#include "commons/base/context_testutil.h"

namespace access_client::facade {
namespace {

using ::access_client::testing::ScriptedServer;
using ::testing::HasSubstr;

using commons::testutil::kBg;

class DirectClientDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAccessClientInstancesForTest();
    rest::ResetHttpClientsForTest();
  }
  void TearDown() override {
    ResetAccessClientInstancesForTest();
    rest::ResetHttpClientsForTest();
  }

  // A direct client whose access service names `address` for gRPC.
  static commons::Result<connection::AccessGrpcClientPtr> DialVia(const std::string& address) {
    ScriptedServer access(ScriptedServer::Reply(200, R"({"grpc_info":")" + address + R"("})"));
    auto credentials = join::NewCredentialsService(access.Url(""), access.Url(""), "admin-t");
    auto client = NewAccessClientImplWithJoin(
        credentials, nullptr,
        join::InitExecutor(credentials, "", nullptr, std::nullopt, nullptr, nullptr));
    auto [ctx, cancel] = commons::WithTimeout(kBg, std::chrono::seconds(20));
    auto dialled = client->GetGrpcClientProducer()->GetOrCreateGrpcClient(ctx);
    cancel();
    (void)client->Close();
    return dialled;
  }
};

TEST_F(DirectClientDialTest, ARemoteAddressIsRefusedBeforeTheAdminTokenGoesOut) {
  for (std::string remote : {"10.1.2.3:8090", "access.example.com:443", "dns:///192.0.2.7:1",
                             "ipv4:127.0.0.1:1,192.0.2.8:1", "[2001:db8::1]:443", "128.0.0.1:1"}) {
    auto dialled = DialVia(remote);
    ASSERT_FALSE(dialled) << remote;
    EXPECT_THAT(dialled.error().message(), HasSubstr("not a loopback address")) << remote;
    EXPECT_EQ(dialled.error().code(), commons::Code::kPermissionDenied) << remote;
  }
}

TEST_F(DirectClientDialTest, ALoopbackAddressIsDialled) {
  projects::testing::FakeProjectResource local;  // a gRPC server on 127.0.0.1
  auto dialled = DialVia(local.Address());
  ASSERT_TRUE(dialled) << dialled.error().message();
}

TEST(LoopbackTargetTest, NamesOfThisMachine) {
  for (std::string target :
       {"localhost:1", "LOCALHOST", "127.0.0.1:8090", "127.9.9.9:1", "[::1]:443", "::1",
        "dns:///localhost:1", "ipv4:127.0.0.1:1,127.0.0.2:2", "ipv6:[::1]:1", "unix:/tmp/sock"}) {
    EXPECT_TRUE(connection::IsLoopbackTarget(target)) << target;
  }
  for (std::string target :
       {"", "10.0.0.1:1", "localhost.example.com:1", "[::2]:1", "[::1", "127.0.0.1.example:1"}) {
    EXPECT_FALSE(connection::IsLoopbackTarget(target)) << target;
  }
}

TEST(ReconnectBackoffTest, TheCapIsAboutAMinute) {
  EXPECT_LE(connection::kMaxReconnectBackoff, std::chrono::minutes(1));
  EXPECT_GE(connection::kMaxReconnectBackoff, std::chrono::seconds(30));
}

}  // namespace
}  // namespace access_client::facade
