// The invalidation subscriber's stream over gRPC: OnPermissionsAffected of the access service's
// PermissionResource, on the channel that a ChannelSource hands out (the access client's one
// connection in a program; any channel in tests).
//
// The call waits for the channel to become ready, carries the stream context's deadline and
// outgoing metadata (traceid_appender), and is cancelled when that context ends, so a blocked
// Recv returns at once. What the access service asks of a caller (the admin token) is the
// channel's business.
#pragma once

#include <functional>
#include <memory>

#include "access/client/permissions/invalidation.h"
#include "commons/base/context.h"
#include "commons/base/error.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace access_client::permissions {

// The current connection; `ctx` bounds the wait for it.
using ChannelSource =
    std::function<commons::Result<std::shared_ptr<grpc::Channel>>(const commons::Context& ctx)>;

PermissionClientProducer NewGrpcPermissionClientProducer(ChannelSource channels);

}  // namespace access_client::permissions
