#include "access/client/rpc/grpc_call.h"

#include <chrono>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "access/client/traceid_appender/traceid_appender.h"

namespace access_client::rpc {
namespace {

struct Prepared {
  const grpc::ClientContext* call = nullptr;
  std::optional<commons::Context> ctx;
};
thread_local Prepared tlPrepared;

}  // namespace

// Values (a trace id from an HTTP header, a token from a reply) may come from outside.
bool SendableMetadata(std::string_view key, std::string_view value) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  if (key.ends_with("-bin")) return true;
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::optional<commons::Context> TakePreparedContext(const grpc::ClientContext* call) {
  if (call == nullptr || tlPrepared.call != call) return std::nullopt;
  tlPrepared.call = nullptr;
  return std::exchange(tlPrepared.ctx, std::nullopt);
}

commons::DoneRegistration PrepareClientContext(const commons::Context& ctx,
                                               grpc::ClientContext& call) {
  for (const auto& [key, value] : traceid_appender::OutgoingMetadata(ctx)) {
    if (SendableMetadata(key, value)) call.AddMetadata(key, value);
  }
  if (auto deadline = ctx.Deadline()) {
    // gRPC takes wall-clock deadlines; contexts keep monotonic ones.
    auto left = *deadline - commons::Clock::now();
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  tlPrepared.call = &call;
  tlPrepared.ctx = ctx;
  // A call cancelled before it starts is cancelled as soon as it starts.
  return ctx.OnDone([&call] { call.TryCancel(); });
}

grpc::Status CallWithContext(const commons::Context& ctx,
                             const std::function<grpc::Status(grpc::ClientContext&)>& call) {
  auto [child, cancel] = commons::WithCancel(ctx);
  grpc::Status status;
  {
    grpc::ClientContext context;
    auto registration = PrepareClientContext(child, context);
    status = call(context);
  }
  cancel();
  return status;
}

}  // namespace access_client::rpc
