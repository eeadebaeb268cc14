// The access-service stand-in as a test sees it: the running platform-sim process, its ports,
// and calls of its control API.
//
//   auto sim = PlatformSim::Start();
//   ASSERT_TRUE(sim) << sim.error().message();
//   auto admin = (*sim)->Join("tvmove@a1", "node-1");   // an admin token through the REST join
//   auto channel = grpc::CreateChannel((*sim)->grpc_target(), grpc::InsecureChannelCredentials());
//
// Access REST API, under <base_url>/access ("admin": needs "Authorization: Bearer <admin
// token>", else 401; errors are {"errors":[{"code","message","detail"}]}):
//   GET  /api/v1/system/ping                   200 "OK"
//   POST /api/v1/registry/join                 text/plain join token (HS256, the padded join
//                                              key, its key id, "exp" in ms ahead, a valid
//                                              "service_id") -> {"token"}; refused: 401
//   GET  /api/v1/cert/root                     base64 of the token certificate's DER
//   GET  /api/v1/cert/ca                       admin; base64 of the CA certificate's DER
//   POST /api/v1/registry/certificate/sign     admin; {"public_key" (base64 DER),
//                                              "subject_ip_or_dns"} -> {"signed_certificate"
//                                              (base64 of PEM)}; 400 for a bad key or subject
//   GET  /api/v1/config/shared                 {"token_minimum_revocable_expiry"} (or {})
//   GET  /api/v1/users/<name>?expand=groups    admin; the user with whole groups; 404
//   POST /api/v1/groups/names                  admin; {"group_names"} -> {"groups"}, existing
//   POST /api/v1/permissions/principal         admin; {"user_names","group_names"} ->
//                                              {"permissions"} that name one of them
//   POST /api/v1/oauth/token/revoke            admin; form "token=<token>" -> {"code":"OK",
//                                              "message"}; revokes its "jti"; unknown: 404
//   GET  /api/v1/system/connection_info        {"grpc_info":"127.0.0.1:<grpc port>"}
//
// Access gRPC services on grpc_target() (metadata "authorization: Bearer <admin token>", else
// UNAUTHENTICATED): VerifyToken, CreateOrRefreshToken, Exists, GetConfig, SetConfig (revision
// must be stored + 1, else FAILED_PRECONDITION), the streams OnConfigAffected and
// OnPermissionsAffected (initial metadata once subscribed); other methods UNIMPLEMENTED.
//
// Node routers (extra_args "--node n1" or "--node n1=<port>", repeated; "--depotry <base URL>"):
// router_port("n1") serves HTTP/1.1 and cleartext gRPC on one port (on 127.0.0.1 and ::1):
//   gRPC: com.tarvos.router.v1.registry.ServiceResource (no authentication; a registration
//   replaces the one with the same service and node id; a bad pattern, replace or port:
//   INVALID_ARGUMENT), the access services above, and every other call forwarded to the HTTP2
//   endpoint whose rule (RE2, whole service name) the node that "x-tarvos-route-to" names, else
//   the port's node, registered. Not deliverable: UNAVAILABLE naming the node (UNIMPLEMENTED for
//   no rule of the own node without the key).
//   HTTP: /access/... as above (connection_info names the router port); /depotry/<rest> to the
//   Depotry base URL + "/<rest>" (503 without one); else the node's HTTP1 rules (RE2 on the whole
//   raw path, "$1".."$9" in replace, empty replace: unchanged; query kept), by the
//   "X-Tarvos-Route-To" header or the port's node. 404: no rule and no header; 503: a named node
//   unknown or without a rule; 502: the target refused or broke off before its status line.
//
// Control API (JSON; control calls are not journaled):
//   GET  /_sim/ping, /_sim/journal, /_sim/counters, /_sim/faults, /_sim/config,
//        /_sim/registrations
//        journal: [{"seq","time","surface":"rest"|"grpc","method" (HTTP method or gRPC path),
//        "target" (REST),"headers"|"metadata":[{"name","value"}],"deadline_ms" (gRPC, null for
//        none),"body_length","body_sha256","body" (REST text up to 4 KiB),"text" (gRPC, one
//        line),"status"|"code","node" (came in on a router port)}]; forwards have surface
//        "http-forward" or "grpc-forward", "route_to" (the node routed to) and "upstream" (where
//        the request went, empty when nowhere) and no body fields
//        counters: {"rest":{"<METHOD> <route>":n},"grpc":{"<method path>":n},
//        "open_streams":{"config":n,"permissions":n},"routers":{"<node>":{"forwarded_requests",
//        "forwarded_calls","open_streams"}}}
//        registrations: every registration in protobuf's JSON form (empty fields included), in
//        registration order
//   POST /_sim/reset     clears the journal, the counters and every switch
//   POST /_sim/faults    one of
//        {"method","path" (decoded; "*" at the end for a prefix),"status","body","count" (n or
//        "always", default 1),"delay_ms"}                               a REST switch
//        {"grpc_method" ("*" at the end for a prefix),"code" (name or number),"message",
//        "delay_ms","count"}                                            a gRPC switch
//        {"verdict":{"successful","reason"},"count"}                    VerifyToken's answer
//        {"join":502|400|200,"errors":[...] (400),"count"}              join presets (200:
//                                                                       empty body)
//        {"forward_to" (node, "*" at the end for a prefix),"protocol" ("http"|"grpc", default:
//        the one its status or code is for),"status","code","message","delay_ms","count"}
//                                                                       forwards to a node
//        -> {"id"}
//   POST /_sim/config    {"token_minimum_revocable_expiry": n or null (removed),
//                         "keep_alive_ms": n (0: off)}
//   POST /_sim/tokens    {"preset":"admin"|"user","user","groups","claims" (merged over the
//                        defaults; null removes one),"key":"sim"|"other"|"hmac"|"none",
//                        "secret" (hmac),"alg" (the header's),"issued" (default true),
//                        "expires_in" (default 3600; 0: no exp)} -> {"token","jti"}
//   POST /_sim/tokens/revoke {"jti"}; POST /_sim/admin-tokens/invalidate
//   PUT  /_sim/users/<name>        UserResponse keys, "groups" as names
//   PUT  /_sim/groups/<name>       Group keys
//   PUT  /_sim/permissions/<name>  PermissionsResponse keys
//   GET  /_sim/store/<key>         {"configKey","config","revision","isSecret"}
//   PUT  /_sim/store/<key>         {"config","revision","isSecret","event" (default true)}
//   POST /_sim/events/permissions  {"type":"INVALIDATE"|"FULL_INVALIDATION"|"KEEP_ALIVE",
//                                   "user_names","group_names","permission_ids"}
//   POST /_sim/events/config       {"type":"FULL_INVALIDATION"|"KEEP_ALIVE"}
//   POST /_sim/streams/end         {"kind":"config"|"permissions","status":"OK"|"UNAVAILABLE"|
//                                   "CANCELLED"|"UNAUTHENTICATED","message"}
//
// Thread safety: the control calls may be made from any thread; Start and destruction by the
// owner only (StandinProcess's rule).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"
#include "standins/testing/http_fetch.h"
#include "standins/testing/standin_process.h"

namespace standins::testing {

// Where the build put platform-sim.
std::string PlatformSimProgram();

// The join key the fixture starts the sim with unless told otherwise (16 bytes).
inline constexpr std::string_view kTestJoinKey = "000102030405060708090a0b0c0d0e0f";

struct PlatformSimOptions {
  std::string program = PlatformSimProgram();
  // Hexadecimal; given with --join-key, or through a file with --join-key-file.
  std::string join_key = std::string(kTestJoinKey);
  bool join_key_in_file = false;
  std::optional<int64_t> revocable_expiry{};  // --revocable-expiry
  std::optional<int64_t> keep_alive_ms{};     // --keep-alive-ms
  std::string token_key_file{};               // --token-key (PEM RSA key) when not empty
  std::vector<std::string> extra_args{};
};

// A compact JWS of the two JSON texts signed with HMAC-SHA256 under `key` (bytes), with OpenSSL
// here rather than the sim's code.
std::string SignHs256(std::string_view header_json, std::string_view claims_json,
                      std::string_view key);

// A join token as services sign it: HS256 over the key padded to 32 bytes, "kid" from the
// unpadded key, claims in milliseconds. `exp_ms` defaults to now + 180000.
std::string SignJoinToken(std::string_view join_key_hex, std::string_view service_id,
                          std::string_view node_id, std::optional<int64_t> exp_ms = std::nullopt);

class PlatformSim {
 public:
  static commons::Result<std::unique_ptr<PlatformSim>> Start(PlatformSimOptions options = {});

  StandinProcess& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }
  const std::string& base_url() const { return process_->base_url(); }
  // base_url() + "/access", where services find the access REST API.
  std::string access_url() const { return base_url() + "/access"; }
  uint16_t http_port() const { return process_->port(); }
  uint16_t grpc_port() const { return grpc_port_; }
  // "127.0.0.1:<grpc port>".
  std::string grpc_target() const;
  // The first output line as JSON.
  const nlohmann::json& ports() const { return ports_; }
  const std::string& join_key() const { return join_key_; }
  // The router port of a node given with --node; 0 for another.
  uint16_t router_port(std::string_view node) const;
  // "127.0.0.1:<router port>".
  std::string router_target(std::string_view node) const;

  // POST of a join token signed with the sim's join key; the admin token of the reply.
  commons::Result<std::string> Join(std::string_view service_id = "tvmove@test",
                                    std::string_view node_id = "node-1") const;

  commons::Result<nlohmann::json> Journal() const;
  commons::Result<nlohmann::json> Counters() const;
  commons::Result<nlohmann::json> Registrations() const;
  // A count of the counters ("rest" or "grpc" section); 0 when never counted.
  commons::Result<uint64_t> Count(std::string_view section, std::string_view key) const;
  // The open streams of a kind ("config", "permissions").
  commons::Result<uint64_t> OpenStreams(std::string_view kind) const;
  commons::Status Reset() const;
  commons::Result<uint64_t> AddFault(const nlohmann::json& fault) const;
  commons::Status Configure(const nlohmann::json& config) const;
  // {"token","jti"} of a minted token.
  commons::Result<nlohmann::json> MintToken(const nlohmann::json& request) const;
  commons::Status RevokeToken(std::string_view jti) const;
  commons::Status InvalidateAdminTokens() const;
  commons::Status PutUser(std::string_view name, const nlohmann::json& user) const;
  commons::Status PutGroup(std::string_view name, const nlohmann::json& group) const;
  commons::Status PutPermission(std::string_view name, const nlohmann::json& permission) const;
  commons::Result<nlohmann::json> Store(std::string_view key) const;
  commons::Status SeedStore(std::string_view key, const nlohmann::json& record) const;
  commons::Status PermissionEvent(const nlohmann::json& event) const;
  commons::Status ConfigEvent(const nlohmann::json& event) const;
  commons::Status EndStreams(std::string_view kind, std::string_view status,
                             std::string_view message = "") const;

 private:
  PlatformSim(std::unique_ptr<StandinProcess> process, nlohmann::json ports, std::string join_key);
  commons::Status Post(std::string_view target, const nlohmann::json& body,
                       std::string method = "POST") const;

  std::unique_ptr<StandinProcess> process_;
  nlohmann::json ports_;
  uint16_t grpc_port_ = 0;
  std::string join_key_;
};

}  // namespace standins::testing
