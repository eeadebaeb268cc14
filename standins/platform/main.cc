// platform-sim: a stand-in for an installation's access service, for tests and the demo.
//
//   platform-sim (--join-key HEX | --join-key-file PATH) [--http-port N] [--grpc-port N]
//                [--revocable-expiry SECONDS] [--keep-alive-ms N]
//                [--node ID[=PORT]]... [--depotry BASE_URL] [--token-key PEM_FILE]
//
// Listens on loopback only: the access REST API under /access/ and the control API under
// /_sim/ on the HTTP port, the access gRPC services on the gRPC port (0 picks a free port), and
// one router port per --node (routers.h says what a router port serves; "/depotry/" goes to
// BASE_URL). Tokens are signed with the RSA key of --token-key, whose self-signed certificate is
// the token certificate, or with a key made at start. The first line on standard output is
// {"http":<port>,"grpc":<port>,"routers":{"<id>":<port>,...}}; scripts wait for it. State lives
// in memory and goes with the process.
#include <grpcpp/grpcpp.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "commons/base/format.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "standins/common/json_util.h"
#include "standins/platform/authority.h"
#include "standins/platform/control.h"
#include "standins/platform/grpc_services.h"
#include "standins/platform/rest.h"
#include "standins/platform/route_registry.h"
#include "standins/platform/routers.h"
#include "standins/platform/sim.h"

namespace {

namespace sp = standins::platform;

constexpr char kUsage[] =
    "usage: platform-sim (--join-key HEX | --join-key-file PATH) [--http-port N] "
    "[--grpc-port N] [--revocable-expiry SECONDS] [--keep-alive-ms N] [--node ID[=PORT]]... "
    "[--depotry BASE_URL] [--token-key PEM_FILE]";

int Usage(const std::string& why) {
  std::fprintf(stderr, "platform-sim: %s\n%s\n", why.c_str(), kUsage);
  return 2;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "platform-sim: %s\n", why.c_str());
  return 1;
}

std::optional<int64_t> ParseInt(std::string_view text, int64_t lo, int64_t hi) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < lo || value > hi) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> join_key_hex, join_key_file;
  uint16_t http_port = 0, grpc_port = 0;
  sp::SimOptions options;
  sp::RouterOptions router_options;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return Usage("missing value after " + std::string(flag));
    std::string_view value = argv[++i];
    if (flag == "--http-port" || flag == "--grpc-port") {
      auto port = ParseInt(value, 0, 65535);
      if (!port) return Usage("bad " + std::string(flag));
      (flag == "--http-port" ? http_port : grpc_port) = static_cast<uint16_t>(*port);
    } else if (flag == "--join-key") {
      join_key_hex = std::string(value);
    } else if (flag == "--join-key-file") {
      join_key_file = std::string(value);
    } else if (flag == "--revocable-expiry") {
      auto seconds = ParseInt(value, INT32_MIN, INT64_MAX / 4);
      if (!seconds) return Usage("bad --revocable-expiry");
      options.revocable_expiry = *seconds;
    } else if (flag == "--keep-alive-ms") {
      auto ms = ParseInt(value, 0, 3600000);
      if (!ms) return Usage("bad --keep-alive-ms");
      options.keep_alive_ms = *ms;
    } else if (flag == "--node") {
      const size_t eq = value.find('=');
      std::string id(value.substr(0, eq));
      uint16_t port = 0;
      if (eq != std::string_view::npos) {
        auto parsed = ParseInt(value.substr(eq + 1), 0, 65535);
        if (!parsed) return Usage("bad port in --node " + std::string(value));
        port = static_cast<uint16_t>(*parsed);
      }
      if (id.empty()) return Usage("--node needs a node id");
      router_options.nodes.emplace_back(std::move(id), port);
    } else if (flag == "--token-key") {
      if (value.empty()) return Usage("empty --token-key");
      options.token_key_file = std::string(value);
    } else if (flag == "--depotry") {
      router_options.depotry_url = std::string(value);
    } else {
      return Usage("unknown flag " + std::string(flag));
    }
  }
  if (join_key_hex.has_value() == join_key_file.has_value()) {
    return Usage("give the join key with exactly one of --join-key and --join-key-file");
  }
  if (join_key_file) {
    std::ifstream in(*join_key_file);
    if (!in) return Fail("cannot read the join key file " + *join_key_file);
    std::ostringstream text;
    text << in.rdbuf();
    join_key_hex = text.str();
  }
  auto join_key = sp::DecodeJoinKey(*join_key_hex);
  if (!join_key) return Usage(join_key.error().message());
  options.join_key = std::move(*join_key);

  // A client that goes away mid-reply must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto sim = sp::Sim::New(std::move(options));
  if (!sim) return Fail(sim.error().message());

  sp::RouteRegistry registry;
  auto routers = sp::Routers::Start(**sim, registry, std::move(router_options));
  if (!routers) return Fail(routers.error().message());

  sp::AccessServices services(**sim);
  grpc::ServerBuilder builder;
  int bound_grpc = 0;
  builder.AddListeningPort(commons::Sprintf("127.0.0.1:%d", static_cast<int>(grpc_port)),
                           grpc::InsecureServerCredentials(), &bound_grpc);
  services.AddTo(builder, /*with_fallback=*/true);
  std::unique_ptr<grpc::Server> grpc_server = builder.BuildAndStart();
  if (!grpc_server || bound_grpc == 0) {
    return Fail(commons::Sprintf("cannot listen for gRPC on 127.0.0.1:%d", static_cast<int>(grpc_port)));
  }

  auto router = std::make_shared<::platform::http::Router>(
      ::platform::http::Router::Options{.match_raw_path = true});
  auto st = sp::AddAccessRoutes(*router, **sim,
                                {.grpc_info = commons::Sprintf("127.0.0.1:%d", bound_grpc)});
  if (st) st = sp::AddControlRoutes(*router, **sim, registry);
  if (!st) return Fail(st.error().message());
  auto http_server = ::platform::http::NewServer({.host = "127.0.0.1", .port = http_port},
                                                 ::platform::http::AsHandler(router));
  if (auto started = http_server->Start(); !started) return Fail(started.error().message());

  standins::common::Json router_ports = standins::common::Json::object();
  for (const auto& [id, port] : (*routers)->Ports()) router_ports[id] = port;
  std::printf("%s\n", standins::common::Dump(standins::common::Json{{"http", http_server->port()},
                                                                    {"grpc", bound_grpc},
                                                                    {"routers", router_ports}})
                          .c_str());
  std::fflush(stdout);

  auto served = http_server->Serve();
  std::fprintf(stderr, "platform-sim: %s\n", served ? "stopped" : served.error().message().c_str());
  grpc_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 1;
}
