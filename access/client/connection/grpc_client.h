// The access client's one gRPC connection per process to the access service.
//
//   auto channel = GetConnection(*producer, ctx);      // or producer->GetOrCreateGrpcClient(ctx)
//   if (!channel) return Unexpected(channel.error());
//   auto stub = TokenResource::NewStub(*channel);
//   grpc::ClientContext call;
//   auto done = rpc::PrepareClientContext(ctx, call);
//   grpc::Status s = stub->Exists(&call, request, &reply);
//
// Every call and stream on the connection carries "authorization: Bearer <admin token>" (the
// token source is read at each call; "Bearer " alone when it is empty) and the trace id of the
// context given to PrepareClientContext, under the supplier's key. Every call or stream that ends
// with UNAUTHENTICATED (a stream's status arrives when it ends) starts a rejoin on a task of its
// own under the lifecycle, unless one is already running or holding; a failed rejoin is logged
// ("Failed performing rejoin: ...") through the access client's logger. The caller gets its own
// result at once and nothing is repeated. (The connection has no call credentials, so gRPC itself
// never produces UNAUTHENTICATED on the client side: only the server's refusals count.)
//
// The connection is plaintext, reconnects with backoff 1 s, factor 1.6, jitter 0.2, at most
// kMaxReconnectBackoff (an access service back after an outage is found within about a minute),
// and is shared by every producer of the process: the first producer that dials decides the
// address, the token source, the supplier, the executor and the lifecycle for all.
//
// Dialling: one dial at a time, on a task of its own under the dialling producer's lifecycle; it
// asks the address source, then waits until the connection is ready (or the lifecycle ends). A
// caller waits only as long as its own context allows and then gets the context's error while the
// dial goes on; a caller whose context never ends waits for the dial. The connection is published
// once ready; a failed dial stores nothing, so the next caller dials again. Close forgets the
// connection and abandons a pending dial (its waiters get "grpc connection closed"); the next
// caller of any producer dials anew. Stubs made before Close keep the old channel alive until
// they are gone.
//
// Thread safety: every operation may be called from any task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "access/client/join/join.h"
#include "access/client/models/connection_info.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/context.h"
#include "commons/base/error.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace access_client::connection {

// The admin token at the moment of a call.
using AdminTokenFunc = std::function<std::string()>;
// The address to dial.
using ConnectionInfoFunc =
    std::function<commons::Result<models::ConnectionInfo>(const commons::Context&)>;

class AccessGrpcClient {
 public:
  virtual ~AccessGrpcClient() = default;
  // The connection, for building service stubs.
  virtual std::shared_ptr<grpc::Channel> GetConnection() const = 0;
};

using AccessGrpcClientPtr = std::shared_ptr<AccessGrpcClient>;

class AccessGrpcClientProducer {
 public:
  virtual ~AccessGrpcClientProducer() = default;
  // Closes the process's connection; the next GetOrCreateGrpcClient dials anew.
  virtual commons::Status Close() = 0;
  // The process's connection, dialled when there is none.
  virtual commons::Result<AccessGrpcClientPtr> GetOrCreateGrpcClient(
      const commons::Context& ctx) = 0;
};

using AccessGrpcClientProducerPtr = std::shared_ptr<AccessGrpcClientProducer>;

// `executor` receives the rejoin requests; null: an UNAUTHENTICATED status starts nothing. A null
// supplier adds no trace id.
AccessGrpcClientProducerPtr NewGrpcClientProducer(
    commons::Context lifecycleContext, AdminTokenFunc getAdminToken,
    ConnectionInfoFunc getConnectionInfo, const traceid_appender::TraceIdSupplier* traceIdSupplier,
    join::JoinExecutorPtr executor);

// The same as NewGrpcClientProducer(...)->GetOrCreateGrpcClient(ctx).
commons::Result<AccessGrpcClientPtr> GetOrCreateGrpcClient(
    const commons::Context& ctx, commons::Context lifecycleContext, AdminTokenFunc getAdminToken,
    ConnectionInfoFunc getConnectionInfo, const traceid_appender::TraceIdSupplier* traceIdSupplier,
    join::JoinExecutorPtr executor);

// The process's channel through the producer.
commons::Result<std::shared_ptr<grpc::Channel>> GetConnection(AccessGrpcClientProducer& producer,
                                                              const commons::Context& ctx);

// Closes the process's connection (what every producer's Close does); no error without one.
commons::Status CloseGrpcConnection();

// The longest wait between two reconnection attempts of the process's connection.
inline constexpr std::chrono::milliseconds kMaxReconnectBackoff{60'000};

// Whether a gRPC target names this machine: "localhost", an address of 127.0.0.0/8 or ::1 (with a
// port, bracketed for IPv6), each optionally after "dns:///", "ipv4:" or "ipv6:" (every address
// of such a list), or a "unix:" socket. The admin token goes in clear only to such a target.
bool IsLoopbackTarget(std::string_view target);

}  // namespace access_client::connection
