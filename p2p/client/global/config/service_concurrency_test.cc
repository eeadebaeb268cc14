// The configuration service under concurrent readers, updaters and registrations; built into
// the ThreadSanitizer executable as well.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/global/config/service.h"

namespace p2p::client::config {
namespace {

// Revision r carries uploadRateLimitKb r and maximumFilesToKeep r + 1, so a reader can tell a
// snapshot that mixes two revisions.
DynamicConfigPtr PartOfRevision(int64_t revision) {
  return ClientConfigBuilder()
      .UploadRateLimit(revision)
      .MaximumFilesToKeep(revision + 1)
      .BuildDynamic();
}

TEST(ConfigServiceConcurrency, ReadersSeeWholeSnapshotsAndListenersSeeConsecutiveOnes) {
  testutil::RecordingBearer bearer;
  ServicePtr service = NewService(bearer, NewClientConfig(nullptr, PartOfRevision(0)));

  std::mutex seenMu;
  std::vector<std::pair<int64_t, int64_t>> seen;  // (old, new) revision per call
  service->RegisterUpdateListener(
      "watcher",
      [&](const SnapshotPtr& old, const SnapshotPtr& updated) {
        std::lock_guard lock(seenMu);
        seen.emplace_back(old->GetRevision(), updated->GetRevision());
      },
      {[](const ClientConfig& c) -> ExtractedValue { return c.GetUploadRateLimit(); }});

  constexpr int kPerUpdater = 200;
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        SnapshotPtr snapshot = service->GetSnapshot();
        const ClientConfig& c = *snapshot->GetConfig();
        if (c.GetUploadRateLimit() != snapshot->GetRevision() ||
            c.GetMaximumFilesToKeep() != snapshot->GetRevision() + 1) {
          mixed.fetch_add(1);
        }
        (void)NewCommonConfigSupplier(service)()->GetSubpieceSize();
      }
    });
  }
  // Two updaters with revisions of their own (odd and even), and a late registration.
  std::vector<std::thread> updaters;
  for (int first : {1, 2}) {
    updaters.emplace_back([&, first] {
      for (int i = 0; i < kPerUpdater; ++i) {
        const int64_t revision = first + 2 * i;
        service->Update(commons::Context::Background(), revision, PartOfRevision(revision));
      }
    });
  }
  service->RegisterUpdateListener("late", [](const SnapshotPtr&, const SnapshotPtr&) {});
  for (auto& t : updaters) t.join();
  done.store(true);
  for (auto& t : readers) t.join();

  EXPECT_EQ(mixed.load(), 0);
  std::lock_guard lock(seenMu);
  ASSERT_EQ(seen.size(), size_t{2 * kPerUpdater});
  EXPECT_EQ(seen.front().first, 0);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, seen[i - 1].second) << "call " << i;
  }
  EXPECT_EQ(seen.back().second, service->GetSnapshot()->GetRevision());
}

}  // namespace
}  // namespace p2p::client::config
