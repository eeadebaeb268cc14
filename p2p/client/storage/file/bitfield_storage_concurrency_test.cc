// The file state store under load: downloads recording pieces and finishing, readers, limit
// changes and the pruning tasks they start, all at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/client/storage/file/storage_testutil.h"

namespace p2p::client::storage::file {
namespace {

using commons::Context;
using testutil::kMiB;

TEST(BitfieldStorageConcurrencyTest, ConcurrentChangesReadsAndPruningLeaveAConsistentStateFile) {
  testutil::StoreFolder folder;
  config::ServicePtr service = folder.NewConfig(/*maxFiles=*/4, /*maxMb=*/3);
  auto store = folder.Open(service);
  const Context ctx = Context::Background();
  constexpr int kWriters = 4;
  constexpr int kFilesEach = 4;
  constexpr int kPieces = 4;
  std::atomic<int> writing{kWriters};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int f = 0; f < kFilesEach; ++f) {
        const std::string name = "repo/w" + std::to_string(w) + "/f" + std::to_string(f);
        const std::string final =
            folder.Sparse("w" + std::to_string(w) + "f" + std::to_string(f), kMiB + kMiB / 2);
        for (int p = kPieces - 1; p >= 0; --p) {
          EXPECT_TRUE(store->SavePieceAvailable(ctx, name, final + ".downloading",
                                                kPieces * 2 * kMiB, p,
                                                std::string(64, static_cast<char>(p))));
        }
        if (f % 3 == 2) {
          EXPECT_TRUE(store->ErrorDownloading(ctx, name));
        } else {
          EXPECT_TRUE(store->FinishDownloading(ctx, name, final, std::vector<uint8_t>(32, 1),
                                               kMiB + kMiB / 2));
        }
      }
      --writing;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (writing > 0) {
        auto [names, paths] = store->KnownFiles(ctx);
        for (size_t i = 0; i < names.size(); ++i) {
          auto record = store->FileStateIfExist(ctx, names[i]);
          if (record && record->has_value()) {
            EXPECT_EQ((*record)->Filename, names[i]);
          }
          store->FileFinished(ctx, names[i]);
          store->FileStateIfExistByFilePath(ctx, paths[i]);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int64_t i = 1; writing > 0; ++i) {
      service->Update(ctx, i,
                      config::ClientConfigBuilder()
                          .MaximumFilesToKeep(3 + i % 3)
                          .MaximumMBToKeep(2 + i % 2)
                          .BuildDynamic());
    }
  });
  for (auto& t : threads) t.join();

  // Limits no file reaches: nothing is evicted from here on, whatever pruning still runs.
  service->Update(
      ctx, 1000,
      config::ClientConfigBuilder().MaximumFilesToKeep(1000).MaximumMBToKeep(1000).BuildDynamic());
  std::map<std::string, FileState> inMemory;
  for (const std::string& name : store->KnownFiles(ctx).first) {
    auto record = store->FileStateIfExist(ctx, name);
    ASSERT_TRUE(record && record->has_value());
    inMemory.emplace(name, **record);
  }
  EXPECT_FALSE(inMemory.empty());
  EXPECT_FALSE(
      folder.bearer.logger->Find(commons::log::Level::kDebug, "Total file size is").empty());
  EXPECT_EQ(folder.OnDisk(), inMemory);
  store.reset();  // waits for the pruning tasks
  auto reloaded = folder.Open(folder.NewConfig(1000, 1000));
  EXPECT_EQ(reloaded->KnownFiles(ctx).first.size(), inMemory.size());
}

}  // namespace
}  // namespace p2p::client::storage::file
