#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/testing/tracker_test_base.h"
#include "p2p/client/util/channel_cache.h"

namespace p2p::client::util {
namespace {

using namespace std::chrono_literals;

// Many peer tasks take, drop and distrust channels at once; no call is made, so only the cache's
// own locking is under test.
TEST(ChannelCacheConcurrencyTest, LeasesFromManyTasksAtOnceKeepTheBound) {
  auto pki = testing::TestPki::Create();
  ASSERT_TRUE(pki);
  testing::FixedRoots roots((*pki)->CaPem());
  config::testutil::RecordingBearer bearer;
  auto config = config::NewService(bearer, config::ClientConfigBuilder().Build());
  ChannelCache cache({.capacity = 3, .idle = 1ms});
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto lease = cache.Acquire(commons::Context::Background(), *config, roots,
                                   "127.0.0.1:" + std::to_string(1 + (t + i) % 5));
        ASSERT_TRUE(lease);
        EXPECT_NE(lease->Channel(), nullptr);
        if (i % 7 == 0) lease->Distrust();
        EXPECT_LE(cache.Size(), 3u);
      }
    });
  }
  for (auto& task : tasks) task.join();
  EXPECT_LE(cache.Size(), 3u);
}

}  // namespace
}  // namespace p2p::client::util
