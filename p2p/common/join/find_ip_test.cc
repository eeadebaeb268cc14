#include "p2p/common/join/find_ip.h"

#include <fstream>
#include <sstream>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "access/contracts/testing/loopback_server.h"
#include "p2p/common/protocols/peer_join.grpc.pb.h"

namespace p2p::common::join {
namespace {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using access_contracts::BoundCall;
using access_contracts::LoopbackServer;

// The forms of the peer text are TransportAddress's (its own table); here what FindIp makes of
// an address and of none.
TEST(FindIpTest, AnAddressOrTheFailure) {
  EXPECT_EQ(FindIp("ipv4:127.0.0.1:40312").value_or("<error>"), "127.0.0.1:40312");
  EXPECT_EQ(FindIp("ipv6:%5B::1%5D:40312").value_or("<error>"), "[::1]:40312");
  for (const char* none : {"unix:/tmp/grpc.sock", "", "ipv4:127.0.0.1"}) {
    auto failed = FindIp(none);
    ASSERT_FALSE(failed) << none << " -> " << *failed;
    EXPECT_EQ(failed.error().message(), "find ip request failed") << none;
  }
}

TEST(FindIpTest, HostThePeerAccepts) {
  const struct {
    const char* ip;
    const char* want;  // null: no answer
  } cases[] = {
      {"10.1.2.3:40312", "10.1.2.3"},
      {"10.1.2.3", "10.1.2.3"},
      {"[2001:db8::7]:8088", "[2001:db8::7]"},
      {"127.0.0.1:40312", nullptr},
      {"127.0.0.1", nullptr},
      {"localhost:1", nullptr},
      {"::1", nullptr},
      {"[::1]", nullptr},
      {"[::1]:40312", nullptr},
      {"<nil>", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> got = HostFromFindIp(c.ip);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.ip << " -> " << *got;
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.ip;
    }
  }
}

class FindIpServer final : public tracker_pb::PeerJoinResource::Service {
 public:
  grpc::Status FindIp(grpc::ServerContext* context, const tracker_pb::FindIpRequest*,
                      tracker_pb::FindIpResponse* reply) override {
    auto ip = join::FindIp(context->peer());
    if (!ip) return grpc::Status(grpc::StatusCode::UNKNOWN, ip.error().message());
    reply->set_ip(*ip);
    return grpc::Status::OK;
  }
};

// Whether this process holds a TCP connection from 127.0.0.1:local to 127.0.0.1:remote.
// gRPC may use an IPv6 socket with v4-mapped addresses, which the kernel lists in tcp6.
bool HasLoopbackConnection(int local, int remote) {
  char v4[64];
  char v6[128];
  std::snprintf(v4, sizeof v4, "0100007F:%04X 0100007F:%04X", local, remote);
  std::snprintf(v6, sizeof v6,
                "0000000000000000FFFF00000100007F:%04X 0000000000000000FFFF00000100007F:%04X",
                local, remote);
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream tcp(table);
    std::string line;
    while (std::getline(tcp, line)) {
      if (line.find(v4) != std::string::npos || line.find(v6) != std::string::npos) return true;
    }
  }
  return false;
}

TEST(FindIpTest, LoopbackCallAnswersTheCallersOwnAddress) {
  FindIpServer service;
  auto server = LoopbackServer::Start([&](grpc::ServerBuilder& b) { b.RegisterService(&service); });
  ASSERT_NE(server, nullptr);
  auto stub = tracker_pb::PeerJoinResource::NewStub(server->NewChannel());
  grpc::ClientContext call;
  BoundCall(call);
  tracker_pb::FindIpResponse reply;
  ASSERT_TRUE(stub->FindIp(&call, tracker_pb::FindIpRequest(), &reply).ok());

  const std::string& ip = reply.ip();
  ASSERT_TRUE(ip.starts_with("127.0.0.1:")) << ip;
  const int port = std::stoi(ip.substr(ip.find(':') + 1));
  EXPECT_NE(port, server->port());
  EXPECT_TRUE(HasLoopbackConnection(port, server->port())) << ip;
  EXPECT_FALSE(HostFromFindIp(ip)) << "a loopback answer is no answer";
}

TEST(RetrieveHostFromAddressTest, Table) {
  struct Case {
    const char* address;
    const char* host;
  };
  const Case cases[] = {
      {"peer1:8088", "peer1"},      {"peer1", "peer1"}, {":8088", ""},
      {"[::1]:8088", "[::1]:8088"}, {"a:b:c", "a:b:c"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RetrieveHostFromAddress(c.address), c.host) << c.address;
}

}  // namespace
}  // namespace p2p::common::join
