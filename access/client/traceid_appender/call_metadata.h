// Incoming gRPC metadata and the caller's transport address, carried by a request context beside
// the outgoing metadata of traceid_appender.h. A server call's context gets both from the
// adaptor of grpc_server_call.h; code that stays inside the process may set them itself.
//
// Incoming metadata is absent or a multimap of lower-case keys; values of one key keep their
// order. Contexts are immutable: setting returns a child context. Safe from any thread.
#pragma once

#include <map>
#include <vector>
#include <string>
#include <string_view>

#include "commons/base/context.h"

namespace access_client::traceid_appender {

using MetadataMap = std::multimap<std::string, std::string>;

// The context with `md` as its incoming metadata, replacing any it had. Keys are lower-cased.
commons::Context WithIncomingMetadata(const commons::Context& ctx, const MetadataMap& md);
// The context's incoming metadata; null when it has none.
const MetadataMap* IncomingMetadata(const commons::Context& ctx);
// Every value under the key (looked up lower-cased), in order; empty when none.
std::vector<std::string> IncomingValues(const commons::Context& ctx, std::string_view key);

// The address the call came from ("127.0.0.1:5000", "[::1]:5000"); empty when unknown.
commons::Context WithPeerAddress(const commons::Context& ctx, std::string address);
std::string PeerAddress(const commons::Context& ctx);

}  // namespace access_client::traceid_appender
