// Token verification's common path: a valid RS256 token (one hour, audience tvmove@*, not
// revocable under the six-hour threshold) verified again and again with the key and threshold
// already held. Online: the full token service of the router-mode client that the bootstrap
// builds against platform-sim, whose counters must not move during the runs. Offline: the
// permission-less service of the offline client (the key, 21600 and the bypass flag).
// Usage: token_verify_bench [SECONDS [RUNS]] (default 3 s per measurement, 3 runs, medians).
// Prints "online_1t=N offline_1t=N online_4t=N offline_4t=N" (verifications per second) and the
// sim's counts during the runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/client/facade/access_client.h"
#include "access/client/facade/bootstrap.h"
#include "access/contracts/registry/registry.pb.h"
#include "standins/testing/platform_sim.h"

namespace {

using namespace access_client;
using Clock = std::chrono::steady_clock;

const commons::Context kBg = commons::Context::Background();
const models::ServiceId kService{"tvmove", "bench"};

// Verifications per second of `threads` threads for `seconds`; exits on any invalid verdict.
double Rate(tokens::SlimTokenService& tokens, const std::string& token, int threads,
            double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto verdict = tokens.VerifyToken(kBg, token, kService);
        if (!verdict || verdict->IsInvalid()) {
          std::fprintf(stderr, "token_verify_bench: verification failed: %s\n",
                       !verdict ? verdict.error().message().c_str()
                                : verdict->VerificationError->message().c_str());
          std::exit(1);
        }
        ++n;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) / elapsed;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  auto sim = standins::testing::PlatformSim::Start(
      {.revocable_expiry = 21600, .extra_args = {"--node", "n1"}});
  if (!sim) {
    std::fprintf(stderr, "token_verify_bench: platform-sim: %s\n", sim.error().message().c_str());
    return 1;
  }
  auto registration = std::make_shared<join::registry::RegisterServiceRequest>();
  registration->set_service_id("tvmove@bench");
  registration->set_node_id("n1");
  auto client = facade::NewAccessClientBootstrap((*sim)->router_port("n1"), registration,
                                                 (*sim)->join_key(), nullptr)
                    ->InitClient(kBg, {});
  auto minted = (*sim)->MintToken({{"preset", "admin"}});
  if (!client || !minted) {
    std::fprintf(stderr, "token_verify_bench: join or mint failed\n");
    return 1;
  }
  const std::string token = (*minted)["token"];
  auto online = (*client)->GetTokenService();
  // The first verification fetches the certificate and the threshold; the runs reuse them.
  if (auto first = online->VerifyToken(kBg, token, kService); !first || first->IsInvalid()) {
    std::fprintf(stderr, "token_verify_bench: the first verification failed\n");
    return 1;
  }
  auto key = online->VerificationMetadata().AccessPublicKey();
  auto offline = facade::NewOfflineAccessClient(
                     std::make_shared<tokens::TokenVerificationMetadata>(*key, 21600, true))
                     ->GetPermissionLessTokenService();
  if (!(*sim)->Reset()) return 1;

  std::vector<double> on1, off1, on4, off4;
  for (int r = 0; r < runs; ++r) {
    on1.push_back(Rate(*online, token, 1, seconds));
    off1.push_back(Rate(*offline, token, 1, seconds));
  }
  on4.push_back(Rate(*online, token, 4, seconds));
  off4.push_back(Rate(*offline, token, 4, seconds));

  auto counters = (*sim)->Counters();
  if (!counters) return 1;
  uint64_t asked = 0;
  for (const char* section : {"rest", "grpc"}) {
    for (const auto& [name, n] : (*counters)[section].items()) asked += n.get<uint64_t>();
  }
  std::printf("online_1t=%.0f offline_1t=%.0f online_4t=%.0f offline_4t=%.0f sim_calls=%llu\n",
              Median(on1), Median(off1), Median(on4), Median(off4),
              static_cast<unsigned long long>(asked));
  return asked == 0 ? 0 : 1;
}
