#include "standins/testing/platform_sim.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <fstream>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "standins/testing/control_client.h"

namespace standins::testing {

namespace {

namespace primitives = commons::crypto::primitives;
using OrderedJson = nlohmann::ordered_json;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string B64Url(std::string_view bytes) { return primitives::Base64UrlEncode(bytes, false); }

}  // namespace

std::string PlatformSimProgram() { return PLATFORM_SIM_PROGRAM; }

std::string SignJoinToken(std::string_view join_key_hex, std::string_view service_id,
                          std::string_view node_id, std::optional<int64_t> exp_ms) {
  std::string key = primitives::HexDecode(join_key_hex).value_or("");
  const std::string kid = primitives::HexEncode(Sha256(key)).substr(0, 6);
  const size_t pad = key.empty() ? 32 : (32 - key.size() % 32) % 32;
  key.append(pad, static_cast<char>(pad));
  const int64_t iat = NowMillis();
  OrderedJson header{{"alg", "HS256"}, {"kid", kid}, {"typ", "JWT"}};
  OrderedJson claims;
  claims["exp"] = exp_ms.value_or(iat + 180000);
  if (!node_id.empty()) claims["jti"] = node_id;
  claims["iat"] = iat;
  if (!node_id.empty()) claims["iss"] = node_id;
  if (!node_id.empty()) claims["node_id"] = node_id;
  if (!service_id.empty()) claims["service_id"] = service_id;
  return SignHs256(header.dump(), claims.dump(), key);
}

std::string SignHs256(std::string_view header_json, std::string_view claims_json,
                      std::string_view key) {
  const std::string input = B64Url(header_json) + "." + B64Url(claims_json);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + B64Url(std::string_view(reinterpret_cast<char*>(mac), len));
}

commons::Result<std::unique_ptr<PlatformSim>> PlatformSim::Start(PlatformSimOptions options) {
  // The gRPC port of the last start, so that a restart keeps both ports.
  auto grpc_port = std::make_shared<uint16_t>(0);
  auto ports = std::make_shared<nlohmann::json>();
  StandinOptions standin{.program = options.program, .extra_args = options.extra_args};
  if (options.revocable_expiry) {
    standin.extra_args.push_back("--revocable-expiry");
    standin.extra_args.push_back(std::to_string(*options.revocable_expiry));
  }
  if (!options.token_key_file.empty()) {
    standin.extra_args.push_back("--token-key");
    standin.extra_args.push_back(options.token_key_file);
  }
  if (options.keep_alive_ms) {
    standin.extra_args.push_back("--keep-alive-ms");
    standin.extra_args.push_back(std::to_string(*options.keep_alive_ms));
  }
  // The ports, and the join key (in a file of the data folder when asked for).
  standin.port_args = [grpc_port, options](uint16_t port, const std::filesystem::path& data_dir) {
    std::vector<std::string> args = {"--http-port", std::to_string(port), "--grpc-port",
                                     std::to_string(port == 0 ? 0 : *grpc_port)};
    if (options.join_key_in_file) {
      const auto file = data_dir / "join.key";
      std::ofstream(file) << options.join_key << "\n";
      args.insert(args.end(), {"--join-key-file", file.string()});
    } else {
      args.insert(args.end(), {"--join-key", options.join_key});
    }
    return args;
  };
  standin.parse_first_line = [grpc_port, ports](std::string_view line) -> commons::Result<uint16_t> {
    auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    const auto port = [&](const char* key) -> int64_t {
      if (!j.is_object() || !j.contains(key) || !j[key].is_number_unsigned()) return 0;
      return j[key].get<int64_t>();
    };
    if (port("http") <= 0 || port("http") > 65535 || port("grpc") <= 0 || port("grpc") > 65535) {
      return commons::Unexpected(commons::Errorf("bad first line %q", std::string(line)));
    }
    *grpc_port = static_cast<uint16_t>(port("grpc"));
    *ports = j;
    return static_cast<uint16_t>(port("http"));
  };
  auto process = StandinProcess::Start(std::move(standin));
  if (!process) return commons::Unexpected(process.error());
  std::unique_ptr<PlatformSim> sim(
      new PlatformSim(std::move(*process), std::move(*ports), options.join_key));
  return sim;
}

PlatformSim::PlatformSim(std::unique_ptr<StandinProcess> process, nlohmann::json ports,
                         std::string join_key)
    : process_(std::move(process)), ports_(std::move(ports)), join_key_(std::move(join_key)) {
  grpc_port_ = ports_["grpc"].get<uint16_t>();
}

std::string PlatformSim::grpc_target() const {
  return commons::Sprintf("127.0.0.1:%d", static_cast<int>(grpc_port_));
}

commons::Result<std::string> PlatformSim::Join(std::string_view service_id,
                                               std::string_view node_id) const {
  auto reply = Fetch({.method = "POST",
                      .url = access_url() + "/api/v1/registry/join",
                      .headers = {{"Content-Type", "text/plain"}},
                      .body = SignJoinToken(join_key_, service_id, node_id)});
  if (!reply) return commons::Unexpected(reply.error());
  if (reply->status != 200) {
    return commons::Unexpected(
        commons::Errorf("join: status %d: %s", static_cast<int>(reply->status), reply->body));
  }
  auto j = ParseReplyJson(reply->body, "join");
  if (!j) return commons::Unexpected(j.error());
  if (!j->contains("token") || !(*j)["token"].is_string()) {
    return commons::Unexpected(commons::Errorf("join reply without a token: %s", reply->body));
  }
  return (*j)["token"].get<std::string>();
}

commons::Result<nlohmann::json> PlatformSim::Journal() const {
  return ControlGetJson(base_url(), "/_sim/journal");
}

commons::Result<nlohmann::json> PlatformSim::Counters() const {
  return ControlGetJson(base_url(), "/_sim/counters");
}

commons::Result<nlohmann::json> PlatformSim::Registrations() const {
  return ControlGetJson(base_url(), "/_sim/registrations");
}

uint16_t PlatformSim::router_port(std::string_view node) const {
  const auto routers = ports_.find("routers");
  if (routers == ports_.end() || !routers->is_object()) return 0;
  const auto port = routers->find(std::string(node));
  return port == routers->end() || !port->is_number_unsigned() ? 0 : port->get<uint16_t>();
}

std::string PlatformSim::router_target(std::string_view node) const {
  return commons::Sprintf("127.0.0.1:%d", static_cast<int>(router_port(node)));
}

commons::Result<uint64_t> PlatformSim::Count(std::string_view section, std::string_view key) const {
  auto counters = Counters();
  if (!counters) return commons::Unexpected(counters.error());
  const auto& s = (*counters)[std::string(section)];
  if (!s.is_object() || !s.contains(std::string(key))) return 0;
  return s[std::string(key)].get<uint64_t>();
}

commons::Result<uint64_t> PlatformSim::OpenStreams(std::string_view kind) const {
  auto counters = Counters();
  if (!counters) return commons::Unexpected(counters.error());
  return (*counters)["open_streams"][std::string(kind)].get<uint64_t>();
}

commons::Status PlatformSim::Post(std::string_view target, const nlohmann::json& body,
                                  std::string method) const {
  auto reply = ControlCall(base_url(), std::move(method), target, body.dump());
  if (!reply) return commons::Unexpected(reply.error());
  return {};
}

commons::Status PlatformSim::Reset() const { return Post("/_sim/reset", nlohmann::json::object()); }

commons::Result<uint64_t> PlatformSim::AddFault(const nlohmann::json& fault) const {
  auto reply = ControlCall(base_url(), "POST", "/_sim/faults", fault.dump());
  if (!reply) return commons::Unexpected(reply.error());
  auto j = ParseReplyJson(reply->body, "/_sim/faults");
  if (!j) return commons::Unexpected(j.error());
  return (*j)["id"].get<uint64_t>();
}

commons::Status PlatformSim::Configure(const nlohmann::json& config) const {
  return Post("/_sim/config", config);
}

commons::Result<nlohmann::json> PlatformSim::MintToken(const nlohmann::json& request) const {
  auto reply = ControlCall(base_url(), "POST", "/_sim/tokens", request.dump());
  if (!reply) return commons::Unexpected(reply.error());
  return ParseReplyJson(reply->body, "/_sim/tokens");
}

commons::Status PlatformSim::RevokeToken(std::string_view jti) const {
  return Post("/_sim/tokens/revoke", {{"jti", jti}});
}

commons::Status PlatformSim::InvalidateAdminTokens() const {
  return Post("/_sim/admin-tokens/invalidate", nlohmann::json::object());
}

commons::Status PlatformSim::PutUser(std::string_view name, const nlohmann::json& user) const {
  return Post("/_sim/users/" + std::string(name), user, "PUT");
}

commons::Status PlatformSim::PutGroup(std::string_view name, const nlohmann::json& group) const {
  return Post("/_sim/groups/" + std::string(name), group, "PUT");
}

commons::Status PlatformSim::PutPermission(std::string_view name,
                                           const nlohmann::json& permission) const {
  return Post("/_sim/permissions/" + std::string(name), permission, "PUT");
}

commons::Result<nlohmann::json> PlatformSim::Store(std::string_view key) const {
  return ControlGetJson(base_url(), "/_sim/store/" + std::string(key));
}

commons::Status PlatformSim::SeedStore(std::string_view key, const nlohmann::json& record) const {
  return Post("/_sim/store/" + std::string(key), record, "PUT");
}

commons::Status PlatformSim::PermissionEvent(const nlohmann::json& event) const {
  return Post("/_sim/events/permissions", event);
}

commons::Status PlatformSim::ConfigEvent(const nlohmann::json& event) const {
  return Post("/_sim/events/config", event);
}

commons::Status PlatformSim::EndStreams(std::string_view kind, std::string_view status,
                                        std::string_view message) const {
  return Post("/_sim/streams/end", {{"kind", kind}, {"status", status}, {"message", message}});
}

}  // namespace standins::testing
