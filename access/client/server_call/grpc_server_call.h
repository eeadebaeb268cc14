// A request context for a gRPC server call: the call's metadata as incoming metadata (see
// call_metadata.h), the caller's address, the call's deadline, and an end when the call is
// cancelled. For the synchronous and the callback API alike:
//
//   grpc::Status Handler(grpc::ServerContext* call, ...) {
//     ServerCall sc(*call, ServerCall::kWatch);   // synchronous: cancels are watched for
//     Use(sc.context());
//
//   reactor::OnCancel() { sc_->Cancelled(); }      // callback: gRPC reports them here
//
// Keys are lower case. Entries that the transport adds itself ("user-agent", "content-type",
// "te", "grpc-*" and pseudo-headers) are left out; a call with nothing else has no incoming
// metadata, as a call that carried none.
//
// A ServerCall lives inside the call: construct it in the handler and destroy it before the
// handler hands its result back (its destructor ends the context). Cancelled may be called from
// any thread; the rest belongs to the handler's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commons/base/context.h"

namespace grpc {
class ServerContextBase;
}  // namespace grpc

namespace access_client::server_call {

class ServerCall {
 public:
  enum Mode {
    // A process-wide watcher polls the call and ends the context once gRPC marks it cancelled;
    // for the synchronous API, which has no cancel notification.
    kWatch,
    // The caller reports cancels through Cancelled (a callback reactor's OnCancel).
    kHook,
  };

  ServerCall(grpc::ServerContextBase& call, Mode mode);
  ~ServerCall();
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  const commons::Context& context() const { return ctx_; }
  // Ends the context (idempotent).
  void Cancelled() const;

 private:
  commons::Context ctx_ = commons::Context::Background();
  commons::CancelFunc cancel_;
  uint64_t watch_id_ = 0;
};

// The caller's "host:port" from the peer text of a gRPC server call: "ipv4:1.2.3.4:5" ->
// "1.2.3.4:5", "ipv6:[::1]:5" (percent-encoded brackets too) -> "[::1]:5". Empty for any other
// transport ("unix:...", "unix-abstract:...") and for a text that is not of these forms: such a
// caller has no network address.
std::string TransportAddress(std::string_view grpc_peer);

}  // namespace access_client::server_call
