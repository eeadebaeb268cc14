// Many readers over a small piece cache at once: file information, window reads, evictions to
// disk and promotions back all interleave; every piece must come back whole and right. Built
// into the ThreadSanitizer tree too.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "commons/crypto/primitives.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/tracker/provider/piece_retriever_consumer.h"
#include "p2p/tracker/provider/provider_testutil.h"

namespace p2p::tracker::provider {
namespace {

using p2p::common::pieces::BlobPart;
using p2p::common::pieces::kPieceSize;

TEST(PieceCacheConcurrencyTest, ConcurrentReadersGetWholePiecesThroughEvictionAndPromotion) {
  commons::sysconfig::testutil::TempDir dir;
  auto lines = std::make_shared<testing::KeptLines>();
  testing::KeptLinesBearer bearer(lines);
  auto store = std::make_shared<testing::CountingRetriever>();
  // Small files and a memory cache smaller than one window: every window read evicts.
  const std::vector<std::string> paths = {"repo/a.bin", "repo/b.bin", "repo/c.bin"};
  std::vector<std::string> contents;
  for (size_t i = 0; i < paths.size(); ++i) {
    contents.push_back(testing::PatternBytes(6 * kPieceSize + 1000, static_cast<int>(i) + 1));
    store->Put(paths[i], contents.back());
  }
  auto cache = NewPieceRetrieverConsumer(
      commons::Context::Background(),
      testing::CacheConfig(4, 12, std::filesystem::path(dir.path()) / "pieces", 2), bearer, store,
      PieceCacheOptions{.now = {}, .diskWorkers = 2, .diskQueue = 4});

  constexpr int kReaders = 6;
  constexpr int kRounds = 20;
  std::vector<std::thread> readers;
  std::vector<int> failures(kReaders, 0);
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      const commons::Context& ctx = commons::Context::Background();
      for (int round = 0; round < kRounds; ++round) {
        const size_t f = static_cast<size_t>((r + round) % paths.size());
        auto info = cache->FileInfoByFilename(ctx, paths[f]);
        if (!info) {
          ++failures[r];
          continue;
        }
        if (auto lock = cache->FileInfoLock(ctx, paths[f])) {
          std::lock_guard wait(*lock);
        }
        const int n = (r * 7 + round) % 7;
        const int64_t start = n * kPieceSize;
        const int64_t end = std::min<int64_t>(start + kPieceSize, contents[f].size());
        BlobPart part{start, end};
        auto bytes = cache->GetBinaryPartsByPathOrChecksum(ctx, (*info)->Checksum, paths[f],
                                                           {&part, 1});
        if (!bytes || *bytes != contents[f].substr(start, end - start)) ++failures[r];
      }
    });
  }
  for (auto& t : readers) t.join();
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(failures[r], 0) << "reader " << r;
  EXPECT_EQ(lines->Count("Failed to"), 0);
}

}  // namespace
}  // namespace p2p::tracker::provider
