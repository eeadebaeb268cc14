// How the sim takes in a gRPC call: the journal entry of what it brought, the fault switches and
// the bearer check, and unary calls answered through them. Shared by the access services and the
// routers' registry.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <grpcpp/support/server_callback.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "standins/platform/sim.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace grpc {
class CallbackServerContext;
class ServerContextBase;
}  // namespace grpc

namespace standins::platform {

// A journal entry of the call as it arrived: method, metadata ("-bin" values in base64) and the
// deadline left. Surface "grpc".
CallRecord GrpcCallRecord(const grpc::ServerContextBase& ctx, std::string method);

// What the call brought and what the switches and the bearer say about it.
struct Admission {
  uint64_t seq = 0;
  std::optional<GrpcFault> fault;
  bool authorized = false;
};

// Journals and counts the call (with the router's node when it came in on a router port) and
// takes its fault switch.
Admission Admit(Sim& sim, grpc::CallbackServerContext* ctx, const std::string& method,
                const google::protobuf::Message* request, const std::string& node = "");

grpc::Status Unauthenticated();

// A metadata key or value as a string.
std::string MetadataText(grpc::string_ref s);

// A unary call: admission, then (after a switch's delay) the switch's status, the bearer check
// (when `needs_admin`) or the body's answer.
grpc::ServerUnaryReactor* Unary(Sim& sim, grpc::CallbackServerContext* ctx, std::string method,
                                const google::protobuf::Message* request, bool needs_admin,
                                std::function<grpc::Status()> body, const std::string& node = "");

}  // namespace standins::platform
