#include "p2p/client/global/config/self_address.h"

#include <gtest/gtest.h>

#include "p2p/client/testing/tracker_test_base.h"

namespace p2p::client::config {
namespace {

using commons::log::Level;

commons::Result<std::vector<NetInterface>> Interfaces(std::vector<NetInterface> list) {
  return list;
}

class SelfAddressTest : public p2p::client::testing::TrackerTestBase {};

TEST_F(SelfAddressTest, ResolvesFromTheTrackerOrTheInterfaces) {
  const std::vector<NetInterface> machine = {
      {"lo", std::vector<std::string>{"127.0.0.1", "<nil>"}},
      {"broken", commons::Unexpected(commons::Errorf("address list refused"))},
      {"eth0", std::vector<std::string>{"<nil>", "192.168.7.9", "10.9.9.9"}},
  };
  const std::vector<NetInterface> loopbackOnly = {
      {"lo", std::vector<std::string>{"127.0.0.1", "<nil>"}},
      {"eth0", std::vector<std::string>{"<nil>"}},
  };
  struct Case {
    const char* name;
    std::string http, grpc;  // configured
    const char* findIp;      // null: the caller's own address
    std::vector<NetInterface> interfaces;
    std::string wantHttp, wantGrpc;  // empty: a panic "Couldn't resolve ip address"
    size_t findIpCalls;
  };
  const Case cases[] = {
      {"tracker sees the peer", "", "", "10.2.3.4:51234", machine, "10.2.3.4:8089", "10.2.3.4:8088",
       2},
      {"same machine", "", "", "127.0.0.1:40000", machine, "192.168.7.9:8089", "192.168.7.9:8088",
       2},
      {"caller's own address (loopback)", "", "", nullptr, machine, "192.168.7.9:8089",
       "192.168.7.9:8088", 2},
      {"same machine over IPv6", "", "", "[::1]:40000", machine, "192.168.7.9:8089",
       "192.168.7.9:8088", 2},
      {"loopback and IPv6 only", "", "", "127.0.0.1:40000", loopbackOnly, "", "", 1},
      {"configured http kept", "10.1.1.1:80", "", "10.2.3.4:51234", machine, "10.1.1.1:80",
       "10.2.3.4:8088", 1},
      {"both configured, even loopback", "localhost:1", "127.0.0.1:2", "10.2.3.4:1", machine,
       "localhost:1", "127.0.0.1:2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartTracker();
    Log().Clear();
    tracker_->SetFindIp(c.findIp ? std::optional<std::string>(c.findIp) : std::nullopt);
    auto b = Builder();
    b.SelfHttpAddress(c.http).SelfGrpcAddress(c.grpc);
    auto staticConfig = b.BuildStatic();
    auto stub = JoinStub();
    std::string panic;
    try {
      UpdateDefaultIps(ctx_, Log(), *staticConfig, *stub, [&] { return Interfaces(c.interfaces); });
    } catch (const commons::PanicError& e) {
      panic = e.what();
    }
    EXPECT_EQ(tracker_->Calls("FindIp").size(), c.findIpCalls);
    if (c.wantHttp.empty()) {
      EXPECT_NE(panic.find("Couldn't resolve ip address"), std::string::npos) << panic;
      continue;
    }
    EXPECT_EQ(panic, "");
    EXPECT_EQ(staticConfig->GetSelfHttpAddress(), c.wantHttp);
    EXPECT_EQ(staticConfig->GetSelfGrpcAddress(), c.wantGrpc);
    std::vector<std::string> setting;
    if (c.http.empty()) setting.push_back("Setting peer self http address to " + c.wantHttp);
    if (c.grpc.empty()) setting.push_back("Setting peer self grpc address to " + c.wantGrpc);
    EXPECT_EQ(Log().Find(Level::kInfo, "Setting peer self"), setting);
    if ((c.findIp == nullptr || std::string(c.findIp).rfind("10.", 0) != 0) && c.findIpCalls > 0) {
      EXPECT_FALSE(Log()
                       .Find(Level::kInfo,
                             "Got localhost address from tracker, attempting to find ip locally")
                       .empty());
      EXPECT_EQ(Log().Find(Level::kError, "Couldn't get address from interface").size(),
                c.findIpCalls);
    }
  }
}

TEST_F(SelfAddressTest, UnreachableTrackerStops) {
  tracker_->SetStatus("FindIp", grpc::Status(grpc::StatusCode::UNAVAILABLE, "no route"));
  auto staticConfig = Builder().SelfGrpcAddress("").BuildStatic();
  auto stub = JoinStub();
  std::string panic;
  try {
    UpdateDefaultIps(ctx_, Log(), *staticConfig, *stub, [] { return Interfaces({}); });
  } catch (const commons::PanicError& e) {
    panic = e.what();
  }
  EXPECT_NE(panic.find("Couldn't resolve self ip from tracker or user config"), std::string::npos)
      << panic;
  EXPECT_NE(panic.find("no route"), std::string::npos) << panic;
}

TEST(SystemInterfacesTest, ListsTheMachinesInterfaces) {
  auto listed = SystemInterfaces();
  ASSERT_TRUE(listed) << listed.error().message();
  bool loopback = false;
  for (const NetInterface& n : *listed) {
    ASSERT_TRUE(n.addresses);
    for (const std::string& ip : *n.addresses) loopback |= ip == "127.0.0.1";
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace p2p::client::config
