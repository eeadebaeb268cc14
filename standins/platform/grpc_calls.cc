#include "standins/platform/grpc_calls.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include <google/protobuf/message.h>

#include "access/contracts/text.h"
#include "commons/crypto/primitives.h"
#include "standins/common/pki.h"

namespace standins::platform {

std::string MetadataText(grpc::string_ref s) { return std::string(s.data(), s.size()); }

CallRecord GrpcCallRecord(const grpc::ServerContextBase& ctx, std::string method) {
  CallRecord record;
  record.time = NowText();
  record.surface = "grpc";
  record.method = std::move(method);
  for (const auto& [key, value] : ctx.client_metadata()) {
    std::string k = MetadataText(key), v = MetadataText(value);
    if (k.ends_with("-bin")) v = commons::crypto::primitives::Base64StdEncode(v);
    record.headers.emplace_back(std::move(k), std::move(v));
  }
  const auto deadline = ctx.deadline();
  const auto now = std::chrono::system_clock::now();
  // An unset deadline reads as the far future.
  if (deadline < now + std::chrono::hours(24 * 365 * 10)) {
    record.deadline_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  }
  return record;
}

Admission Admit(Sim& sim, grpc::CallbackServerContext* ctx, const std::string& method,
                const google::protobuf::Message* request, const std::string& node) {
  CallRecord record = GrpcCallRecord(*ctx, method);
  record.node = node;
  std::string bearer;
  for (const auto& [key, value] : record.headers) {
    if (key == "authorization") bearer = value;
  }
  if (request != nullptr) {
    const std::string bytes = request->SerializeAsString();
    record.body_length = bytes.size();
    record.body_sha256 = commons::crypto::primitives::Sha256Hex(bytes);
    record.text = access_contracts::MessageText(request).ToString();
  }
  Admission a;
  a.seq = sim.Record(std::move(record), method);
  a.fault = sim.grpc_faults().Take("", method);
  constexpr std::string_view kBearer = "Bearer ";
  a.authorized = bearer.rfind(kBearer, 0) == 0 &&
                 sim.tokens().AdminTokenLive(std::string_view(bearer).substr(kBearer.size()));
  return a;
}

grpc::Status Unauthenticated() {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "a live admin token is required");
}

grpc::ServerUnaryReactor* Unary(Sim& sim, grpc::CallbackServerContext* ctx, std::string method,
                                const google::protobuf::Message* request, bool needs_admin,
                                std::function<grpc::Status()> body, const std::string& node) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  Admission a = Admit(sim, ctx, method, request, node);
  auto answer = [&sim, reactor, a, needs_admin, body = std::move(body)] {
    grpc::Status status;
    if (a.fault && a.fault->code != 0) {
      status = grpc::Status(static_cast<grpc::StatusCode>(a.fault->code), a.fault->message);
    } else if (needs_admin && !a.authorized) {
      status = Unauthenticated();
    } else {
      status = body();
    }
    sim.SetOutcome(a.seq, status.error_code());
    reactor->Finish(status);
  };
  if (a.fault && a.fault->delay_ms > 0) {
    sim.delayer().After(std::chrono::milliseconds(a.fault->delay_ms), std::move(answer));
  } else {
    answer();
  }
  return reactor;
}

}  // namespace standins::platform
