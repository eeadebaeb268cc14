// The gRPC metadata keys of the peer network's calls. gRPC sends and accepts lower-case keys only,
// so the router's "X-Tarvos-Route-To" travels as "x-tarvos-route-to" (HTTP/2 header names are
// case-insensitive; the router matches it in any case).
#pragma once

#include <string_view>

#include "commons/base/context.h"

namespace p2p::common::protocols {

// A peer's system token.
inline constexpr std::string_view kSystemAuthKey = "system-auth";
// A download token: for a path, a release-bundle file or a network test.
inline constexpr std::string_view kUserAuthKey = "user-auth";
// The node the router delivers the call to.
inline constexpr std::string_view kRouteToKey = "x-tarvos-route-to";

// The context with `nodeId` appended to its outgoing metadata under kRouteToKey; calls bound to it
// (access_client::rpc::PrepareClientContext) send it.
commons::Context AppendRouteTo(const commons::Context& ctx, std::string_view nodeId);

}  // namespace p2p::common::protocols
