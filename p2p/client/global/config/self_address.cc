#include "p2p/client/global/config/self_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "access/client/rpc/grpc_call.h"
#include "access/client/rpc/grpc_status.h"
#include "commons/base/format.h"
#include "p2p/client/handler/proxy/proxy_utils/address.h"
#include "p2p/common/join/find_ip.h"

namespace p2p::client::config {
namespace {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using p2p::client::proxy_utils::ExtractIp;

// "::1", "<nil>", "[::1]", "127.0.0.1", "localhost" (and no text) are no usable address; another
// loopback address such as 127.0.1.1 is used like any other.
bool IsLoopbackForm(std::string_view ip) { return !p2p::common::join::HostFromFindIp(ip); }

// The IPv4 text of an address, "<nil>" when it has no IPv4 form.
std::string Ipv4Text(const sockaddr* addr) {
  char buf[INET_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr) return buf;
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) &&
        ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf) != nullptr) {
      return buf;
    }
  }
  return "<nil>";
}

}  // namespace

commons::Result<std::vector<NetInterface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return commons::Unexpected(commons::Errorf("getifaddrs: %s", std::strerror(errno)));
  }
  std::vector<NetInterface> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const NetInterface& n) { return n.name == it->ifa_name; });
    if (found == out.end()) {
      out.push_back({it->ifa_name, std::vector<std::string>{}});
      found = out.end() - 1;
    }
    const sockaddr* addr = it->ifa_addr;
    if (addr == nullptr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) continue;
    found->addresses->push_back(Ipv4Text(addr));
  }
  ::freeifaddrs(list);
  return out;
}

std::string GetIpAddressLocally(const commons::Context& ctx, commons::log::Logger& logger,
                                const InterfaceLister& interfaces) {
  auto listed = interfaces();
  if (!listed) {
    logger.Panicfc(ctx, "Couldn't get network interfaces %+v", listed.error());
    return "";
  }
  for (const NetInterface& netInterface : *listed) {
    if (!netInterface.addresses) {
      logger.Errorfc(ctx, "Couldn't get address from interface %+v, trying another!",
                     netInterface.addresses.error());
      continue;
    }
    for (const std::string& ip : *netInterface.addresses) {
      if (!IsLoopbackForm(ip)) return ip;
    }
  }
  logger.Panicfc(ctx, "Couldn't resolve ip address");
  return "";
}

std::string ResolveIp(PeerJoinClient& joinClient, const commons::Context& ctx,
                      commons::log::Logger& logger, const InterfaceLister& interfaces) {
  tracker_pb::FindIpRequest request;
  tracker_pb::FindIpResponse response;
  grpc::Status status = access_client::rpc::CallWithContext(
      ctx, [&](grpc::ClientContext& call) { return joinClient.FindIp(&call, request, &response); });
  if (auto s = access_client::rpc::FromGrpcStatus(status, ctx); !s) {
    logger.Panicfc(ctx, "Couldn't resolve self ip from tracker or user config %+v", s.error());
    return "";
  }
  std::string ip = ExtractIp(response.ip());
  if (!IsLoopbackForm(ip)) return ip;
  logger.Infofc(ctx, "Got localhost address from tracker, attempting to find ip locally");
  return GetIpAddressLocally(ctx, logger, interfaces);
}

std::string ParseDefaultAddress(const commons::Context& ctx, commons::log::Logger& logger,
                                std::string_view kind, PeerJoinClient& joinClient,
                                const std::string& configured, int64_t port,
                                const InterfaceLister& interfaces) {
  if (!configured.empty()) return configured;
  std::string ip = ResolveIp(joinClient, ctx, logger, interfaces);
  if (ip.empty()) return "";
  std::string address = commons::Sprintf("%s:%d", ExtractIp(ip), port);
  logger.Infofc(ctx, "Setting peer self %s address to %s", kind, address);
  return address;
}

void UpdateDefaultIps(const commons::Context& ctx, commons::log::Logger& logger,
                      static_config::ClientConfig& config, PeerJoinClient& joinClient,
                      const InterfaceLister& interfaces) {
  config.SetSelfHttpAddress(ParseDefaultAddress(ctx, logger, "http", joinClient,
                                                config.GetSelfHttpAddress(), config.GetHttpPort(),
                                                interfaces));
  config.SetSelfGrpcAddress(ParseDefaultAddress(ctx, logger, "grpc", joinClient,
                                                config.GetSelfGrpcAddress(), config.GetGrpcPort(),
                                                interfaces));
}

}  // namespace p2p::client::config
