// peer-rig: the end-to-end rig of the process tests (standins/testing/peer_rig.h) for scripts.
// Starts it, prints one NAME=value line per address and folder, then "READY", and keeps it up
// until SIGINT or SIGTERM; then stops everything it started.
//
//   build/bin/peer-rig [--peers A,B,C] [--log-level debug] > rig.env &
//   until grep -q '^READY$' rig.env; do sleep 1; done
//   source <(grep = rig.env); curl -H "Authorization: $DEPOTRY_AUTH" "$PEER_B_HTTP/..."
//
// Exit status: 0 after a stop, 1 when the rig did not start (the reason on standard error).
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "commons/log/level.h"
#include "standins/testing/peer_rig.h"

namespace {

std::vector<std::string> SplitNames(std::string_view list) {
  std::vector<std::string> names;
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) names.emplace_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return names;
}

// A level goes into the configuration files as it stands: one of the level names, so that it
// cannot add keys.
bool IsLevelName(std::string_view level) {
  return commons::log::LevelName(commons::log::parseLevel(level)) == level;
}

}  // namespace

int main(int argc, char** argv) {
  standins::testing::PeerRigOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--peers") {
      options.peers = SplitNames(argv[i + 1]);
    } else if ((flag == "--log-level" || flag == "--tracker-log-level") &&
               !IsLevelName(argv[i + 1])) {
      std::cerr << "peer-rig: " << flag << " takes a level such as debug or info" << std::endl;
      return 1;
    } else if (flag == "--log-level") {
      options.peer_log_level = argv[i + 1];
    } else if (flag == "--tracker-log-level") {
      options.tracker_yaml += std::string("logLevel: ") + argv[i + 1] + "\n";
    } else {
      std::cerr << "peer-rig: unknown option " << flag << std::endl;
      return 1;
    }
  }
  if (argc % 2 == 0 || options.peers.empty()) {
    std::cerr << "usage: peer-rig [--peers A,B,C] [--log-level LEVEL] [--tracker-log-level LEVEL]"
              << std::endl;
    return 1;
  }
  auto rig = standins::testing::PeerRig::Start(options);
  if (!rig) {
    std::cerr << "peer-rig: " << rig.error().message() << std::endl;
    return 1;
  }
  const auto& r = **rig;
  std::cout << "DEPOTRY_URL=" << r.depotry().base_url() << "\n"
            << "DEPOTRY_AUTH='" << r.depotry().Bearer() << "'\n"
            << "TRACKER_PORT=" << r.tracker().port() << "\n"
            << "TRACKER_HOME=" << r.tracker().process().home().string() << "\n"
            << "TRACKER_PID=" << r.tracker().process().pid() << "\n";
  for (const std::string& name : options.peers) {
    const auto& peer = r.peer(name);
    std::cout << "PEER_" << name << "_PID=" << peer.pid() << "\n"
              << "PEER_" << name << "_HTTP=" << peer.http_url() << "\n"
              << "PEER_" << name << "_GRPC_PORT=" << peer.grpc_port() << "\n"
              << "PEER_" << name << "_HOME=" << peer.home().string() << "\n"
              << "PEER_" << name << "_WATCH=" << peer.WatchFolder().string() << "\n";
  }
  std::cout << "READY" << std::endl;

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int received = 0;
  sigwait(&stop, &received);
  rig->reset();
  return 0;
}
