#include "access/client/rpc/grpc_call.h"

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "access/client/traceid_appender/traceid_appender.h"

namespace access_client::rpc {
namespace {

// Contexts of prepared calls that no interceptor has taken yet, by call. An entry leaves when it
// is taken or its PreparedCall ends, which is before its ClientContext goes, so an address that
// gRPC hands out again never finds an old entry.
struct PreparedContexts {
  std::mutex mu;
  std::unordered_map<const grpc::ClientContext*, commons::Context> byCall;
};

PreparedContexts& Prepared() {
  // Never destroyed: a call may end while the process exits.
  static auto* prepared = new PreparedContexts();
  return *prepared;
}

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
  if (call == nullptr) return std::nullopt;
  auto& prepared = Prepared();
  std::lock_guard lock(prepared.mu);
  auto it = prepared.byCall.find(call);
  if (it == prepared.byCall.end()) return std::nullopt;
  commons::Context ctx = std::move(it->second);
  prepared.byCall.erase(it);
  return ctx;
}

PreparedCall::PreparedCall(PreparedCall&& other) noexcept
    : call_(std::exchange(other.call_, nullptr)), cancelOnDone_(std::move(other.cancelOnDone_)) {}

PreparedCall& PreparedCall::operator=(PreparedCall&& other) noexcept {
  if (this != &other) {
    Forget();
    call_ = std::exchange(other.call_, nullptr);
    cancelOnDone_ = std::move(other.cancelOnDone_);
  }
  return *this;
}

PreparedCall::~PreparedCall() { Forget(); }

void PreparedCall::Forget() {
  if (call_ == nullptr) return;
  auto& prepared = Prepared();
  std::lock_guard lock(prepared.mu);
  prepared.byCall.erase(std::exchange(call_, nullptr));
}

PreparedCall PrepareClientContext(const commons::Context& ctx, grpc::ClientContext& call) {
  for (const auto& [key, value] : traceid_appender::OutgoingMetadata(ctx)) {
    if (SendableMetadata(key, value)) call.AddMetadata(key, value);
  }
  if (auto deadline = ctx.Deadline()) {
    // gRPC takes wall-clock deadlines; contexts keep monotonic ones.
    auto left = *deadline - commons::Clock::now();
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  PreparedCall out;
  {
    auto& prepared = Prepared();
    std::lock_guard lock(prepared.mu);
    prepared.byCall.insert_or_assign(&call, ctx);
  }
  out.call_ = &call;
  // A call cancelled before it starts is cancelled as soon as it starts.
  out.cancelOnDone_ = ctx.OnDone([&call] { call.TryCancel(); });
  return out;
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
