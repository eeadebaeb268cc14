// The network-test service under many tasks at once: heartbeats asking for the order, reports
// arriving, new orders and time-outs firing, as the tracker's gRPC, REST and watcher tasks do.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base/format.h"
#include "p2p/tracker/service/inspect/network_inspect_service.h"
#include "p2p/tracker/service/join_testutil.h"

namespace p2p::tracker::service::inspect {
namespace {

using namespace std::chrono_literals;

class QuietInspectBearer final : public p2p::common::LoggerBearer {
 public:
  commons::log::LoggerPtr GetLogger(std::string_view) const override {
    return commons::log::NilLogger();
  }
  commons::log::LoggerPtr GetTrafficLogger() const override { return commons::log::NilLogger(); }
};

TEST(NetworkInspectConcurrency, OrdersReportsAndTimeoutsAtOnce) {
  auto tokens = std::make_shared<join_fakes::RecordingTokens>();
  auto access = std::make_shared<join_fakes::JoinTestAccess>(tokens, nullptr);
  QuietInspectBearer bearer;
  // Time-outs end at once, so watchers race with the reports that end the same test.
  auto service = NewNetworkInspectService(
      commons::Context::Background(), bearer, nullptr, access, nullptr,
      {.sleep = [](const commons::Context& ctx, commons::Duration) { return !ctx.Done(); }});
  std::vector<PeerSnapshot> peers;
  for (int i = 0; i < 8; ++i) peers.push_back(PeerSnapshot{.Url = commons::Sprintf("p%d", i)});

  const commons::Context ctx = commons::Context::Background();
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::atomic<int> assigned{0};
  std::vector<std::thread> tasks;
  tasks.emplace_back([&] {
    // Until some tests have run their course, each ended by reports or by its time-out.
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; started.load() < 50 && std::chrono::steady_clock::now() < until; ++i) {
      NetworkInspectDescriptor order{.Name = commons::Sprintf("t%d", i),
                                     .TimeoutInSeconds = i % 2,
                                     .ServingPeersCount = 2,
                                     .DownloadingPeersCount = 6};
      if (service->Conduct(ctx, order, peers)) started.fetch_add(1);
      std::this_thread::yield();
    }
    stop.store(true);
  });
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      while (!stop.load()) {
        for (int i = t; i < 8; i += 4) {
          const std::string url = commons::Sprintf("p%d", i);
          if (service->AssignTest(ctx, url)) assigned.fetch_add(1);
          service->HandleReport(ctx, "any", url, {Recorder{.FileInfo = {{.Duration = 1ms}}}});
        }
      }
    });
  }
  for (auto& task : tasks) task.join();
  EXPECT_EQ(started.load(), 50);
  EXPECT_GT(assigned.load(), 0);
  service.reset();
}

}  // namespace
}  // namespace p2p::tracker::service::inspect
