#include "access/client/traceid_appender/grpc_call.h"

#include <chrono>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/format.h"

namespace access_client::traceid_appender {
namespace {

// gRPC aborts the process on metadata outside its grammar, and values (a trace id from an HTTP
// header) may come from outside.
bool Sendable(std::string_view key, std::string_view value) {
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

}  // namespace

commons::DoneRegistration PrepareClientContext(const commons::Context& ctx,
                                               grpc::ClientContext& call) {
  for (const auto& [key, value] : OutgoingMetadata(ctx)) {
    if (Sendable(key, value)) call.AddMetadata(key, value);
  }
  if (auto deadline = ctx.Deadline()) {
    // gRPC takes wall-clock deadlines; contexts keep monotonic ones.
    auto left = *deadline - commons::Clock::now();
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  // A call cancelled before it starts is cancelled as soon as it starts.
  return ctx.OnDone([&call] { call.TryCancel(); });
}

commons::Error StatusError(const grpc::Status& status) {
  static const char* const kNames[] = {
      "OK",          "Canceled",         "Unknown",           "InvalidArgument",
      "DeadlineExceeded", "NotFound",    "AlreadyExists",     "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted",   "OutOfRange",
      "Unimplemented", "Internal",       "Unavailable",       "DataLoss",
      "Unauthenticated"};
  const int n = static_cast<int>(status.error_code());
  const std::string name = n >= 0 && n < static_cast<int>(std::size(kNames))
                               ? std::string(kNames[n])
                               : "Code(" + std::to_string(n) + ")";
  return commons::Error(commons::kinds::ForCode(static_cast<commons::Code>(n)),
                        commons::Sprintf("rpc error: code = %s desc = %s", name,
                                         status.error_message()));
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

}  // namespace access_client::traceid_appender
