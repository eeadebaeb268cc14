#include "access/client/server_call/grpc_server_call.h"

#include <chrono>
#include <string_view>

#include <grpcpp/server_context.h>

#include "access/client/server_call/cancel_watcher.h"
#include "access/client/traceid_appender/call_metadata.h"

namespace access_client::server_call {
namespace {

constexpr auto kLongestDeadline = std::chrono::hours(24 * 365 * 100);

bool TransportEntry(const std::string& key) {
  return key.empty() || key.front() == ':' || key == "user-agent" || key == "content-type" ||
         key == "te" || key.starts_with("grpc-");
}

bool IsPort(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// gRPC writes the peer as a URI, so newer versions escape the brackets of an IPv6 host.
std::string PercentDecodeBrackets(std::string s) {
  for (auto [from, to] : {std::pair{"%5B", "["}, std::pair{"%5D", "]"}, std::pair{"%5b", "["},
                          std::pair{"%5d", "]"}}) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) {
      s.replace(at, 3, to);
    }
  }
  return s;
}

}  // namespace

std::string TransportAddress(std::string_view grpc_peer) {
  constexpr std::string_view kIpv4 = "ipv4:";
  constexpr std::string_view kIpv6 = "ipv6:";
  if (grpc_peer.starts_with(kIpv4)) {
    const std::string_view rest = grpc_peer.substr(kIpv4.size());
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || !IsPort(rest.substr(colon + 1)) ||
        rest.substr(0, colon).find_first_of(":[]") != std::string_view::npos) {
      return {};
    }
    return std::string(rest);
  }
  if (grpc_peer.starts_with(kIpv6)) {
    std::string rest = PercentDecodeBrackets(std::string(grpc_peer.substr(kIpv6.size())));
    const size_t close = rest.rfind("]:");
    if (!rest.starts_with('[') || close == std::string::npos || close < 2 ||
        !IsPort(std::string_view(rest).substr(close + 2))) {
      return {};
    }
    return rest;
  }
  return {};
}

ServerCall::ServerCall(grpc::ServerContextBase& call, Mode mode) {
  // Contexts keep monotonic deadlines; gRPC gives wall-clock ones. A deadline past any
  // sensible call (the wire allows some 11,000 years, beyond the clock's range) counts as none.
  const auto left = call.deadline() - std::chrono::system_clock::now();
  auto made =
      left > kLongestDeadline
          ? commons::WithCancel(commons::Context::Background())
          : commons::WithDeadline(
                commons::Context::Background(),
                commons::Clock::now() + std::chrono::duration_cast<commons::Clock::duration>(left));
  ctx_ = std::move(made.first);
  cancel_ = std::move(made.second);

  traceid_appender::MetadataMap md;
  for (const auto& [key, value] : call.client_metadata()) {
    std::string k(key.data(), key.size());
    if (TransportEntry(k)) continue;
    md.emplace(std::move(k), std::string(value.data(), value.size()));
  }
  if (!md.empty()) ctx_ = traceid_appender::WithIncomingMetadata(ctx_, md);
  ctx_ = traceid_appender::WithPeerAddress(ctx_, TransportAddress(call.peer()));

  if (mode == kWatch) {
    const grpc::ServerContextBase* watched = &call;
    watch_id_ = CancelWatcher::Get().Add([watched] { return watched->IsCancelled(); }, cancel_);
  }
}

ServerCall::~ServerCall() {
  if (watch_id_ != 0) CancelWatcher::Get().Remove(watch_id_);
  cancel_();
}

void ServerCall::Cancelled() const { cancel_(); }

}  // namespace access_client::server_call
