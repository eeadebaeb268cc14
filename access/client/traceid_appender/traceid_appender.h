// Trace ids on the access client's outgoing calls, and outgoing gRPC metadata carried by a
// request context.
//
// A gRPC call takes its metadata from its grpc::ClientContext, not from the request context, so
// metadata to send travels as a value of the request context (AppendToOutgoingContext) and is
// copied into each call by PrepareClientContext (grpc_call.h). Contexts are immutable: appending
// returns a child context. Safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/base/context.h"

namespace access_client::traceid_appender {

// How a trace id is read from a request context, and the header or metadata key it is sent under.
struct TraceIdSupplier {
  std::function<std::string(const commons::Context&)> Extract;
  std::string OutgoingHeader;
};

inline constexpr std::string_view kUberTraceId = "uber-trace-id";

// Extract gives the context's text value "uber-trace-id" (empty when absent or not text);
// OutgoingHeader is "uber-trace-id".
const TraceIdSupplier& DefaultTraceIdSupplier();

// Metadata entries in the order appended; keys are lower case, as gRPC demands.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The context with one more outgoing entry (the key lower-cased); earlier entries are kept, also
// under the same key.
commons::Context AppendToOutgoingContext(const commons::Context& ctx, std::string_view key,
                                         std::string value);
// The outgoing entries the context carries.
Metadata OutgoingMetadata(const commons::Context& ctx);

// The context with the supplier's trace id appended under its header, when a supplier is given and
// it finds a non-empty trace id; otherwise the context unchanged.
commons::Context AppendTraceIdToOutgoingRequest(const commons::Context& ctx,
                                                const TraceIdSupplier* supplier);

}  // namespace access_client::traceid_appender
