// The peer's own addresses, worked out once at start-up when the static configuration leaves them
// empty: the address from which the tracker sees the peer call (FindIp), or, when that is a
// loopback address, the first IPv4 address of the machine's interfaces, joined with the configured
// port and written into the static configuration.
//
// Failures that leave the peer without an address are logged at panic level, which ends the
// start-up. Runs in the start-up task before anything reads the self addresses; not thread-safe
// against readers of the static record.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "p2p/client/global/config/static/static_config.h"
#include "p2p/common/protocols/peer_join.grpc.pb.h"

namespace p2p::client::config {

using PeerJoinClient = com::tarvos::p2p::v1::tracker::PeerJoinResource::StubInterface;

// One network interface as the system lists it: its IP addresses in their IPv4 text form ("<nil>"
// for an address that has none), or the error of reading them.
struct NetInterface {
  std::string name;
  commons::Result<std::vector<std::string>> addresses;
};
// The machine's interfaces in the system's order, or the error of listing them.
using InterfaceLister = std::function<commons::Result<std::vector<NetInterface>>()>;

// The interfaces from getifaddrs, interface state not looked at.
commons::Result<std::vector<NetInterface>> SystemInterfaces();

// Fills an empty selfHttpAddress, then an empty selfGrpcAddress; configured ones are kept as
// they are and cost no call.
void UpdateDefaultIps(const commons::Context& ctx, commons::log::Logger& logger,
                      static_config::ClientConfig& config, PeerJoinClient& joinClient,
                      const InterfaceLister& interfaces = SystemInterfaces);

// The parts of UpdateDefaultIps, exposed for tests. Each returns empty after a panic-level line
// (with a logger that does not stop the program).
std::string ParseDefaultAddress(const commons::Context& ctx, commons::log::Logger& logger,
                                std::string_view kind, PeerJoinClient& joinClient,
                                const std::string& configured, int64_t port,
                                const InterfaceLister& interfaces);
std::string ResolveIp(PeerJoinClient& joinClient, const commons::Context& ctx,
                      commons::log::Logger& logger, const InterfaceLister& interfaces);
std::string GetIpAddressLocally(const commons::Context& ctx, commons::log::Logger& logger,
                                const InterfaceLister& interfaces);

}  // namespace p2p::client::config
