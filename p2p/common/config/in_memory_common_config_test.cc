#include "p2p/common/config/in_memory_common_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace p2p::common::config {
namespace {

TEST(InMemoryCommonConfigTest, ReadersSeeTheOldOrTheNewValueThroughTheSupplier) {
  auto config = std::make_shared<InMemoryCommonConfig>();
  const CommonConfigSupplier supplier = [config] { return config; };
  CommonConfigValues other;
  other.SubpieceSize = 1048576;
  other.SelfGroup = "edge";

  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        CommonConfigPtr c = supplier();
        int64_t size = c->GetSubpieceSize();
        std::string group = c->GetSelfGroup();
        if ((size != 524288 && size != 1048576) || (group != "default-group" && group != "edge")) {
          ++odd;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) config->Set(i % 2 == 0 ? other : CommonConfigValues{});
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(supplier()->GetSubpieceSize(), 524288);
  EXPECT_EQ(supplier()->GetJoinKey(), "");
  EXPECT_EQ(supplier()->GetMaximumPeersToServe(), 60);
}

}  // namespace
}  // namespace p2p::common::config
