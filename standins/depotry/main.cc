// depotry-sim: a stand-in for Depotry's REST API, for tests and the demo.
//
//   depotry-sim --port N --data DIR [--token T] [--service-id ID] [--user NAME:PASSWORD]
//               [--token-key PEM_FILE] [--registry URL]
//
// Listens on 127.0.0.1 only. The first line on standard output is
// "listening on 127.0.0.1:<port>"; scripts wait for it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "standins/depotry/sim_server.h"
#include "standins/depotry/sim_state.h"

namespace {

int Usage(const char* why) {
  std::fprintf(stderr,
               "depotry-sim: %s\nusage: depotry-sim --port N --data DIR [--token T] "
               "[--service-id ID] [--user NAME:PASSWORD] [--token-key PEM_FILE] [--registry URL]\n",
               why);
  return 2;
}

bool ParsePort(std::string_view text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  standins::depotry::SimSettings settings;
  std::optional<uint16_t> port;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return Usage("missing value after a flag");
    std::string_view value = argv[++i];
    if (flag == "--port") {
      uint16_t p = 0;
      if (!ParsePort(value, &p)) return Usage("bad --port");
      port = p;
    } else if (flag == "--data") {
      if (value.empty()) return Usage("empty --data");
      settings.data_dir = std::string(value);
    } else if (flag == "--token") {
      settings.token = std::string(value);
    } else if (flag == "--service-id") {
      settings.service_id = std::string(value);
    } else if (flag == "--user") {
      if (value.find(':') == std::string_view::npos) return Usage("--user needs NAME:PASSWORD");
      settings.user = std::string(value);
    } else if (flag == "--registry") {
      if (value.empty()) return Usage("empty --registry");
      settings.registry_url = std::string(value);
      while (settings.registry_url.ends_with('/')) settings.registry_url.pop_back();
    } else if (flag == "--token-key") {
      if (value.empty()) return Usage("empty --token-key");
      settings.token_key_file = std::string(value);
    } else {
      return Usage("unknown flag");
    }
  }
  if (!port) return Usage("--port is required");
  if (settings.data_dir.empty()) return Usage("--data is required");

  // A client that goes away mid-reply must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto state = standins::depotry::SimState::Open(std::move(settings));
  if (!state) {
    std::fprintf(stderr, "depotry-sim: %s\n", state.error().message().c_str());
    return 1;
  }
  auto served = standins::depotry::Serve(**state, *port, [](uint16_t bound) {
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(bound));
    std::fflush(stdout);
  });
  std::fprintf(stderr, "depotry-sim: %s\n", served ? "stopped" : served.error().message().c_str());
  return 1;
}
