#include "p2p/client/storage/file/bitfield_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>

#include "p2p/client/storage/file/storage_testutil.h"

namespace p2p::client::storage::file {
namespace {

using commons::Context;
using commons::log::Level;
using testutil::kMiB;
using testutil::StoreFolder;

const Context kCtx = Context::Background();

std::string PieceBytes(int index, size_t n = 1000) {
  return std::string(n, static_cast<char>('a' + index));
}

// Records piece 0 of a one-piece download and finishes it at `path`: a complete file without
// hashing it.
void Download(BitfieldStorageService& store, const std::string& name, const std::string& path,
              int64_t size) {
  ASSERT_TRUE(store.SavePieceAvailable(kCtx, name, path + ".downloading", size, 0, PieceBytes(0)));
  ASSERT_TRUE(store.FinishDownloading(kCtx, name, path, std::vector<uint8_t>(32, 7), size));
}

FileStatus StatusOf(BitfieldStorageService& store, const std::string& name) {
  auto r = store.FileStateIfExist(kCtx, name);
  return r && r->has_value() ? (*r)->Status : FileStatus{0};
}

TEST(BitfieldStorageTest, PiecesOutOfOrderMakeADownloadThatARestartFinds) {
  StoreFolder folder;
  const std::string work = folder.Path("a.bin.downloading");
  const int64_t size = 20 * kMiB + 3;  // 11 pieces
  std::optional<FileState> before;
  {
    auto store = folder.Open();
    ASSERT_TRUE(store->SavePieceAvailable(kCtx, "repo/a.bin", work, size, 9, PieceBytes(9)));
    ASSERT_TRUE(store->SavePieceAvailable(kCtx, "repo/a.bin", "/elsewhere", size, 0,
                                          PieceBytes(0, 2 * kMiB)));
    auto r = store->FileStateIfExist(kCtx, "repo/a.bin");
    ASSERT_TRUE(r && r->has_value());
    before = **r;
    EXPECT_EQ(before->Status, FileStatus::kFileStatusDownloading);
    EXPECT_EQ(before->FilePath, work);  // the first piece's path stays
    EXPECT_EQ(before->Bitfield, (std::vector<uint8_t>{0x01, 0x02}));
    EXPECT_EQ(before->Size, size);
    EXPECT_TRUE(before->Checksum.empty());
    ASSERT_EQ(before->Pieces.size(), 2u);
    EXPECT_EQ(before->Pieces.at(9), common::pieces::NewMetaPiece(PieceBytes(9)));
    EXPECT_EQ(before->Pieces.at(0).Size, 2 * kMiB);
    EXPECT_FALSE(store->FileFinished(kCtx, "repo/a.bin"));
    EXPECT_EQ(folder.OnDisk().at("repo/a.bin"), *before);  // on disk at once

    // Pieces outside the announced size are refused and change nothing.
    EXPECT_FALSE(store->SavePieceAvailable(kCtx, "repo/a.bin", work, size, 11, "x"));
    EXPECT_FALSE(store->SavePieceAvailable(kCtx, "repo/a.bin", work, size, -1, "x"));
  }
  auto restarted = folder.Open();
  auto r = restarted->FileStateIfExist(kCtx, "repo/a.bin");
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, *before);
  EXPECT_EQ(restarted->FileStateIfExistByFilePath(kCtx, work).first, "repo/a.bin");
  EXPECT_EQ(restarted->FileStateIfExistByFilePath(kCtx, "/nowhere").second, std::nullopt);
}

TEST(BitfieldStorageTest, TheCountLimitEvictsLeastRecentlyUsedCompleteFiles) {
  StoreFolder folder;
  auto store = folder.Open(/*maxFiles=*/2);
  std::map<std::string, std::string> paths;
  for (const char* name : {"a", "b", "c", "e", "f"}) paths[name] = folder.Write(name, name);
  const std::string dWork = folder.Write("d.downloading", "partial");

  ASSERT_TRUE(store->RecalculateFileState(kCtx, "a", paths["a"]));
  ASSERT_TRUE(store->RecalculateFileState(kCtx, "b", paths["b"]));
  ASSERT_TRUE(store->SavePieceAvailable(kCtx, "d", dWork, 7, 0, "partial"));
  EXPECT_TRUE(store->FileFinished(kCtx, "a"));  // a lookup: a is now more recent than b
  Download(*store, "c", paths["c"], 1);

  // b went from memory, disk and state file; the download in progress never counts. Asked
  // through the listing, which leaves the order alone (a lookup would make the name recent).
  auto has = [&](const std::string& name) {
    const auto names = store->KnownFiles(kCtx).first;
    const bool inMemory = std::find(names.begin(), names.end(), name) != names.end();
    EXPECT_EQ(folder.OnDisk().count(name) == 1, inMemory) << name;
    return inMemory;
  };
  EXPECT_FALSE(has("b"));
  EXPECT_FALSE(std::filesystem::exists(paths["b"]));
  EXPECT_TRUE(has("a") && has("c") && has("d"));
  EXPECT_EQ(folder.bearer.logger->Find(Level::kDebug, "Removed file from fs " + paths["b"]).size(),
            1u);

  // A failed download counts: a goes; later d itself goes, with its work file.
  ASSERT_TRUE(store->ErrorDownloading(kCtx, "d"));
  EXPECT_FALSE(has("a"));
  EXPECT_FALSE(std::filesystem::exists(paths["a"]));
  Download(*store, "e", paths["e"], 1);
  EXPECT_FALSE(has("c"));
  EXPECT_TRUE(has("d"));
  Download(*store, "f", paths["f"], 1);
  EXPECT_FALSE(has("d"));
  EXPECT_FALSE(std::filesystem::exists(dWork));
  EXPECT_TRUE(has("e") && has("f"));
  EXPECT_TRUE(std::filesystem::exists(paths["f"]));

  // A restart keeps the order: the next file evicts e, the older of the two.
  store.reset();
  store = folder.Open(2);
  const std::string g = folder.Write("g", "g");
  Download(*store, "g", g, 1);
  EXPECT_FALSE(has("e"));
  EXPECT_TRUE(has("f") && has("g"));
}

TEST(BitfieldStorageTest, SizePruningCountsWholeMiBOfUnprotectedFiles) {
  struct Case {
    std::string label;
    int64_t older, newer;  // sizes, the older one used longest ago
    bool olderEvicted;
  };
  const Case cases[] = {
      {"over the limit", 60 * kMiB, 50 * kMiB, true},
      {"at the limit", 60 * kMiB, 40 * kMiB, false},
      {"a MiB less one byte counts 0", 60 * kMiB, 40 * kMiB + 1048575, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreFolder folder;
    {
      auto store = folder.Open(/*maxFiles=*/50, /*maxMb=*/100);
      Download(*store, "older", folder.Sparse("older", c.older), c.older);
      // Large downloads in progress never count.
      ASSERT_TRUE(store->SavePieceAvailable(kCtx, "busy", folder.Sparse("busy", 90 * kMiB),
                                            90 * kMiB, 0, "x"));
      Download(*store, "newer", folder.Sparse("newer", c.newer), c.newer);
    }  // waits for the pruning tasks
    const auto onDisk = folder.OnDisk();
    EXPECT_EQ(onDisk.count("older"), c.olderEvicted ? 0u : 1u);
    EXPECT_EQ(std::filesystem::exists(folder.Path("older")), !c.olderEvicted);
    EXPECT_EQ(onDisk.count("newer") + onDisk.count("busy"), 2u);
    EXPECT_EQ(folder.bearer.logger->Find(Level::kDebug, "Total file size is").size(),
              c.olderEvicted ? 1u : 0u);
  }
}

TEST(BitfieldStorageTest, RecalculateHashesCompleteFilesOnly) {
  StoreFolder folder;
  auto store = folder.Open();
  // A work file is never opened: this one does not even exist.
  auto work = store->RecalculateFileState(kCtx, "w", folder.Path("w.bin.downloading"));
  ASSERT_TRUE(work) << work.error().message();
  EXPECT_EQ(work->Status, FileStatus::kFileStatusDownloading);
  EXPECT_TRUE(work->Pieces.empty() && work->Bitfield.empty() && work->Checksum.empty());

  const std::string full = folder.Write("full", std::string(2 * kMiB + 1, 'z'));
  auto complete = store->RecalculateFileState(kCtx, "full", full);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->Status, FileStatus::kFileStatusFinished);
  EXPECT_EQ(complete->Bitfield, std::vector<uint8_t>{0x03});
  EXPECT_EQ(complete->Pieces.size(), 2u);
  EXPECT_EQ(complete->Size, 2 * kMiB + 1);
  EXPECT_TRUE(store->FileFinished(kCtx, "full"));

  // An empty file is complete with an empty bitfield, so every lookup hashes it again.
  const std::string empty = folder.Write("empty", "");
  auto none = store->RecalculateFileState(kCtx, "empty", empty);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Status, FileStatus::kFileStatusFinished);
  EXPECT_TRUE(none->Bitfield.empty());
  std::vector<uint8_t> emptySha(SHA256_DIGEST_LENGTH);
  SHA256(nullptr, 0, emptySha.data());
  EXPECT_EQ(none->Checksum, emptySha);
  std::filesystem::remove(empty);
  EXPECT_FALSE(store->FileState(kCtx, "empty", empty));      // recalculated, and now missing
  EXPECT_TRUE(store->FileState(kCtx, "full", "/not/read"));  // held: no recalculation

  // A hashing failure stores nothing.
  EXPECT_FALSE(store->RecalculateFileState(kCtx, "gone", folder.Path("gone")));
  EXPECT_EQ(StatusOf(*store, "gone"), FileStatus{0});

  auto [names, paths] = store->KnownFiles(kCtx);
  std::map<std::string, std::string> known;
  for (size_t i = 0; i < names.size(); ++i) known[names[i]] = paths[i];
  EXPECT_EQ(known, (std::map<std::string, std::string>{
                       {"w", folder.Path("w.bin.downloading")}, {"full", full}, {"empty", empty}}));
}

TEST(BitfieldStorageTest, UnknownNamesAndRemoval) {
  StoreFolder folder;
  auto store = folder.Open();
  EXPECT_TRUE(store->RemoveFileState(kCtx, "unknown"));
  EXPECT_TRUE(store->FinishDownloading(kCtx, "unknown", "/x", {}, 1));
  EXPECT_TRUE(store->ErrorDownloading(kCtx, "unknown"));
  EXPECT_TRUE(folder.OnDisk().empty());

  // Even a download in progress goes, with its work file.
  const std::string work = folder.Write("p.downloading", "abc");
  ASSERT_TRUE(store->SavePieceAvailable(kCtx, "p", work, 3, 0, "abc"));
  EXPECT_TRUE(store->RemoveFileState(kCtx, "p"));
  EXPECT_FALSE(std::filesystem::exists(work));
  EXPECT_TRUE(folder.OnDisk().empty());
}

TEST(BitfieldStorageTest, AMissingStateFileIsCreatedAndStaleTemporariesGo) {
  StoreFolder folder;
  auto store = folder.Open();
  struct stat st {};
  ASSERT_EQ(::stat(folder.StatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());

  const std::string tmp = folder.StatePath() + ".tmp";
  for (bool asFolder : {false, true}) {
    if (asFolder) {
      std::filesystem::create_directories(tmp + "/inside");
    } else {
      std::ofstream(tmp) << "left by a crash";
    }
    ASSERT_TRUE(store->SavePieceAvailable(kCtx, "n", folder.Path("n.downloading"), 5, 0, "x"));
    EXPECT_FALSE(std::filesystem::exists(tmp));
    EXPECT_EQ(folder.OnDisk().count("n"), 1u);
  }
}

TEST(BitfieldStorageTest, ADamagedStateFileStopsTheStart) {
  StoreFolder folder;
  {
    auto store = folder.Open();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(store->SavePieceAvailable(kCtx, "f" + std::to_string(i), folder.Path("w"),
                                            10 * kMiB, i, PieceBytes(i)));
    }
  }
  std::string good;
  {
    std::ifstream in(folder.StatePath(), std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(good.size(), 40u);
  std::string random(good.size(), '\0');
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 131 + 7);
  const std::pair<std::string, std::string> cases[] = {
      {"cut inside a record", good.substr(0, good.size() - 5)},
      {"cut after the header", good.substr(0, good.find("\xa7", 8) - 4)},
      {"random bytes", random},
      {"a header alone", good.substr(0, 4 + static_cast<uint8_t>(good[0]))},
  };
  for (const auto& [label, content] : cases) {
    SCOPED_TRACE(label);
    std::ofstream(folder.StatePath(), std::ios::binary | std::ios::trunc) << content;
    try {
      folder.Open();
      ADD_FAILURE() << "the store started";
    } catch (const commons::PanicError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("Could not refresh state from state file."), std::string::npos) << text;
      EXPECT_NE(text.find("state file is invalid, delete the cache folder to fix the issue [" +
                          folder.StatePath() + "]"),
                std::string::npos)
          << text;
    }
  }
}

TEST(BitfieldStorageTest, AFailedDownloadStaysFailedAcrossRestartsAndLimitChanges) {
  StoreFolder folder;
  const std::string work = folder.Write("x.downloading", "x");
  {
    auto store = folder.Open();
    ASSERT_TRUE(store->SavePieceAvailable(kCtx, "x", work, 1, 0, "x"));
    ASSERT_TRUE(store->ErrorDownloading(kCtx, "x"));
  }
  EXPECT_EQ(folder.OnDisk().at("x").Status, FileStatus::kFileStatusError);

  config::ServicePtr service = folder.NewConfig(50, 1000);
  auto store = folder.Open(service);
  EXPECT_EQ(StatusOf(*store, "x"), FileStatus::kFileStatusError);
  const std::string other = folder.Write("y.downloading", "y");
  ASSERT_TRUE(store->SavePieceAvailable(kCtx, "y", other, 1, 0, "y"));
  ASSERT_TRUE(store->ErrorDownloading(kCtx, "y"));
  service->Update(kCtx, 1, config::ClientConfigBuilder().MaximumFilesToKeep(40).BuildDynamic());
  EXPECT_EQ(StatusOf(*store, "y"), FileStatus::kFileStatusError);
  EXPECT_EQ(folder.OnDisk().at("y").Status, FileStatus::kFileStatusError);
  EXPECT_EQ(folder.bearer.logger->Find(Level::kInfo, "Updating lruCacheMaxFilesAndMB").size(), 1u);

  // A lower count limit evicts at once, failed downloads first as the least recently used.
  service->Update(kCtx, 2, config::ClientConfigBuilder().MaximumFilesToKeep(1).BuildDynamic());
  EXPECT_EQ(StatusOf(*store, "x"), FileStatus{0});
  EXPECT_FALSE(std::filesystem::exists(work));
  EXPECT_EQ(folder.OnDisk().count("x"), 0u);
  EXPECT_EQ(StatusOf(*store, "y"), FileStatus::kFileStatusError);
}

}  // namespace
}  // namespace p2p::client::storage::file
