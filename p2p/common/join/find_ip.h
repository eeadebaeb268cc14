// The caller's address as FindIp answers it, what the peer accepts as an answer, and the host part
// of an address. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace p2p::common::join {

// What the tracker logs when a call has no transport address.
inline constexpr std::string_view kFindIpFailedLog = "Find ip request failed";

// The caller's "host:port" (an IPv6 host in brackets) from the peer text of a gRPC server call,
// as access_client::server_call::TransportAddress reads it ("ipv4:127.0.0.1:40312" ->
// "127.0.0.1:40312", "ipv6:[::1]:40312" -> "[::1]:40312"), or the error "find ip request failed"
// for any other transport ("unix:...") or an empty text.
commons::Result<std::string> FindIp(std::string_view grpcPeer);

// The host of a FindIp answer, none when the answer does not tell the peer its address: a
// loopback or empty host ("127.0.0.1", "localhost", "::1", "[::1]", "<nil>", ""). A bracketed
// IPv6 host keeps its brackets.
std::optional<std::string> HostFromFindIp(std::string_view ip);

// The host of a "host:port" address: the text before the colon when there is exactly one colon,
// otherwise the text unchanged (so a bracketed IPv6 address with a port comes back whole).
std::string RetrieveHostFromAddress(std::string_view address);

}  // namespace p2p::common::join
