// peer-rig: the end-to-end rig of the process tests (standins/testing/peer_rig.h) for scripts.
// Starts it, prints one NAME=value line per address and folder, then "READY", and keeps it up
// until SIGINT or SIGTERM; then stops everything it started.
//
//   build/bin/peer-rig > rig.env & ... ; until grep -q '^READY$' rig.env; do sleep 1; done
//   source <(grep = rig.env); curl -H "Authorization: $DEPOTRY_AUTH" "$PEER_B_HTTP/..."
//
// Exit status: 0 after a stop, 1 when the rig did not start (the reason on standard error).
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "standins/testing/peer_rig.h"

int main() {
  auto rig = standins::testing::PeerRig::Start();
  if (!rig) {
    std::cerr << "peer-rig: " << rig.error().message() << std::endl;
    return 1;
  }
  const auto& r = **rig;
  std::cout << "DEPOTRY_URL=" << r.depotry().base_url() << "\n"
            << "DEPOTRY_AUTH='" << r.depotry().Bearer() << "'\n"
            << "TRACKER_PORT=" << r.tracker().port() << "\n"
            << "TRACKER_HOME=" << r.tracker().process().home().string() << "\n";
  for (const char* name : {"A", "B", "C"}) {
    const auto& peer = r.peer(name);
    std::cout << "PEER_" << name << "_HTTP=" << peer.http_url() << "\n"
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
