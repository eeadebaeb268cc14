// Binds a gRPC call to a request context, so that every gRPC call of the system stops with its
// context. Used for each call the access client makes, and by its connection's interceptor.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "commons/base/context.h"

namespace grpc {
class ClientContext;
class Status;
}  // namespace grpc

namespace access_client::rpc {

// What PrepareClientContext hands back: the call's cancellation on its context, and the context
// kept for the call's interceptor. Move-only; ending it (destruction or assignment) ends both.
class PreparedCall {
 public:
  PreparedCall() = default;
  PreparedCall(PreparedCall&& other) noexcept;
  PreparedCall& operator=(PreparedCall&& other) noexcept;
  PreparedCall(const PreparedCall&) = delete;
  PreparedCall& operator=(const PreparedCall&) = delete;
  ~PreparedCall();

 private:
  friend PreparedCall PrepareClientContext(const commons::Context& ctx, grpc::ClientContext& call);
  void Forget();

  const grpc::ClientContext* call_ = nullptr;
  commons::DoneRegistration cancelOnDone_;
};

// Copies the context's outgoing metadata (traceid_appender.h) into the call, leaving out entries
// that gRPC cannot send (a key outside [a-z0-9-_.], a value outside printable ASCII unless the key
// ends in "-bin"); gives the call the context's deadline; cancels the call when the context ends
// (at once when it has ended). Call before the call starts; keep the result until the call has
// finished, and destroy it before `call`.
// Also keeps the context for the access connection's interceptor (TakePreparedContext), which
// reads the trace id from it, until the interceptor takes it or the result ends: a context and
// the metadata it carries live no longer than their call.
[[nodiscard]] PreparedCall PrepareClientContext(const commons::Context& ctx,
                                                grpc::ClientContext& call);

// The context prepared for `call`, taken once; none when the call was not prepared, or its
// PreparedCall has ended.
std::optional<commons::Context> TakePreparedContext(const grpc::ClientContext* call);

// Whether gRPC can send the entry: a key of [a-z0-9-_.]; a value of printable ASCII unless the key
// ends in "-bin". gRPC aborts the process on anything else.
bool SendableMetadata(std::string_view key, std::string_view value);

// Runs one unary call on a cancellable child of `ctx` that ends when the call returns, with the
// call prepared as PrepareClientContext does.
grpc::Status CallWithContext(const commons::Context& ctx,
                             const std::function<grpc::Status(grpc::ClientContext&)>& call);

}  // namespace access_client::rpc
