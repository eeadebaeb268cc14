// The piece cache over a counting blob store: what reaches the store, what memory and disk serve,
// and how failures leave the caches.
#include "p2p/tracker/provider/piece_retriever_consumer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commons/crypto/primitives.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/tracker/provider/promoting_lru_cache.h"
#include "p2p/tracker/provider/provider_testutil.h"

namespace p2p::tracker::provider {
namespace {

namespace fs = std::filesystem;
using p2p::common::pieces::BlobPart;
using p2p::common::pieces::FileInfoPtr;
using p2p::common::pieces::kPieceSize;
using testing::CacheConfig;
using testing::CountingRetriever;
using testing::PatternBytes;

constexpr int64_t kMiB = 1048576;
const commons::Context kPieceCacheBg = commons::Context::Background();

int PieceFilesIn(const fs::path& folder) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    n += IsPieceFileName(it->path().filename().string()) ? 1 : 0;
  }
  return n;
}

// The disk workers write in the background; give them a generous bound.
bool WaitForPieceFiles(const fs::path& folder, int n) {
  for (int i = 0; i < 1000; ++i) {
    if (PieceFilesIn(folder) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class PieceCacheTest : public ::testing::Test {
 protected:
  void Make(int64_t memory, int64_t disk, int64_t infos = 100) {
    cache_ = NewPieceRetrieverConsumer(
        kPieceCacheBg, CacheConfig(memory, disk, folder(), infos), bearer_, store_,
        PieceCacheOptions{.now = [this] { return now_.load(); }, .diskQueue = 32});
  }
  fs::path folder() const { return fs::path(dir_.path()) / "pieces"; }

  // Without computing the file's information, which would fill the memory cache.
  commons::Result<std::string> Read(const std::string& path, std::vector<BlobPart> parts) {
    auto sum = *commons::crypto::primitives::HexDecode(
        commons::crypto::primitives::Sha256Hex(contents_[path]));
    std::vector<uint8_t> checksum(sum.begin(), sum.end());
    return cache_->GetBinaryPartsByPathOrChecksum(kPieceCacheBg, checksum, path, parts);
  }
  commons::Result<std::string> Piece(const std::string& path, int n) {
    return Read(path, {{n * kPieceSize, (n + 1) * kPieceSize}});
  }
  void Put(const std::string& path, int64_t size, int seed = 1) {
    contents_[path] = PatternBytes(size, seed);
    store_->Put(path, contents_[path]);
  }
  std::string Bytes(const std::string& path, int64_t start, int64_t end) {
    const std::string& c = contents_[path];
    return c.substr(start, std::min<int64_t>(end, c.size()) - start);
  }

  commons::sysconfig::testutil::TempDir dir_;
  std::shared_ptr<testing::KeptLines> lines_ = std::make_shared<testing::KeptLines>();
  testing::KeptLinesBearer bearer_{lines_};
  std::shared_ptr<CountingRetriever> store_ = std::make_shared<CountingRetriever>();
  std::atomic<tarvoskit::lru::TimePoint> now_{tarvoskit::lru::TimePoint{} + std::chrono::hours(1)};
  std::map<std::string, std::string> contents_;
  std::shared_ptr<p2p::common::pieces::TrackerPieceRetrieverConsumer> cache_;
};

TEST_F(PieceCacheTest, AMissReadsSixteenPiecesOnceAndServesTheRestFromMemory) {
  Make(32, -1);
  Put("repo/big.bin", 40 * kMiB);
  auto first = Read("repo/big.bin", {{4 * kMiB, 6 * kMiB}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, Bytes("repo/big.bin", 4 * kMiB, 6 * kMiB));
  ASSERT_EQ(store_->PartCalls(), 1u);
  EXPECT_EQ(store_->PartRequests()[0], (std::vector<BlobPart>{{4 * kMiB, 36 * kMiB}}));
  for (int n = 3; n < 18; ++n) {
    auto piece = Piece("repo/big.bin", n);
    ASSERT_TRUE(piece) << piece.error().message();
    EXPECT_EQ(*piece, Bytes("repo/big.bin", n * kPieceSize, (n + 1) * kPieceSize)) << n;
  }
  EXPECT_EQ(store_->PartCalls(), 1u);
}

TEST_F(PieceCacheTest, RangesTheCacheDoesNotServeGoToTheStoreEveryTime) {
  Make(32, -1);
  Put("repo/big.bin", 40 * kMiB);
  const std::vector<std::pair<std::string, std::vector<BlobPart>>> cases = {
      {"unaligned start", {{1 * kMiB, 3 * kMiB}}},
      {"longer than a piece", {{0, 3 * kMiB}}},
      {"two ranges", {{0, kMiB}, {4 * kMiB, 5 * kMiB}}},
  };
  for (const auto& [name, parts] : cases) {
    SCOPED_TRACE(name);
    std::string expected;
    for (const BlobPart& p : parts) expected += Bytes("repo/big.bin", p.Start, p.End);
    for (int round = 0; round < 2; ++round) {
      const size_t before = store_->PartCalls();
      auto bytes = Read("repo/big.bin", parts);
      ASSERT_TRUE(bytes) << bytes.error().message();
      EXPECT_EQ(*bytes, expected);
      ASSERT_EQ(store_->PartCalls(), before + 1);
      EXPECT_EQ(store_->PartRequests().back(), parts);
    }
  }
}

TEST_F(PieceCacheTest, TheLastPieceIsServedAsItsShorterSize) {
  Make(32, -1);
  Put("repo/five.bin", 5 * kMiB);
  auto last = Read("repo/five.bin", {{4 * kMiB, 5 * kMiB}});
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->size(), static_cast<size_t>(kMiB));
  EXPECT_EQ(*last, Bytes("repo/five.bin", 4 * kMiB, 5 * kMiB));
}

TEST_F(PieceCacheTest, FileInformationIsComputedOnceAndAFailureIsNotKept) {
  Make(32, -1);
  Put("repo/a.bin", 3 * kMiB);
  store_->HoldInfo(true);
  commons::Result<FileInfoPtr> a, b;
  std::thread first([&] { a = cache_->FileInfoByFilename(kPieceCacheBg, "repo/a.bin"); });
  store_->WaitForInfoCalls(1);
  // Held while computed: a second caller waits on it.
  EXPECT_NE(cache_->FileInfoLock(kPieceCacheBg, "repo/a.bin"), nullptr);
  std::thread second([&] { b = cache_->FileInfoByFilename(kPieceCacheBg, "repo/a.bin"); });
  store_->HoldInfo(false);
  first.join();
  second.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)->Size, 3 * kMiB);
  EXPECT_EQ(store_->InfoCalls(), 1);

  EXPECT_EQ(cache_->FileInfoLock(kPieceCacheBg, "repo/none.bin"), nullptr);
  store_->FailInfo(true);
  Put("repo/b.bin", kMiB);
  auto failed = cache_->FileInfoByFilename(kPieceCacheBg, "repo/b.bin");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "storage is down");
  store_->FailInfo(false);
  auto again = cache_->FileInfoByFilename(kPieceCacheBg, "repo/b.bin");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->Size, kMiB);
  EXPECT_EQ(store_->InfoCalls(), 3);
}

TEST_F(PieceCacheTest, AFileComputedIntoAFullCacheTakesAQuarterOfIt) {
  Make(8, -1);
  Put("repo/eight.bin", 8 * kPieceSize, 1);
  Put("repo/ten.bin", 10 * kPieceSize, 2);
  ASSERT_TRUE(cache_->FileInfoByFilename(kPieceCacheBg, "repo/eight.bin"));
  ASSERT_TRUE(cache_->FileInfoByFilename(kPieceCacheBg, "repo/ten.bin"));
  // The first two pieces of ten.bin displaced the first two of eight.bin.
  for (int n = 0; n < 2; ++n) {
    auto piece = Piece("repo/ten.bin", n);
    ASSERT_TRUE(piece);
    EXPECT_EQ(*piece, Bytes("repo/ten.bin", n * kPieceSize, (n + 1) * kPieceSize));
  }
  for (int n = 2; n < 8; ++n) ASSERT_TRUE(Piece("repo/eight.bin", n));
  EXPECT_EQ(store_->PartCalls(), 0u);
  ASSERT_TRUE(Piece("repo/ten.bin", 2));
  EXPECT_EQ(store_->PartCalls(), 1u);
}

TEST_F(PieceCacheTest, EvictedPiecesComeBackFromDiskUntilTheyExpire) {
  Make(16, 64);
  Put("repo/forty.bin", 40 * kMiB);
  ASSERT_TRUE(Piece("repo/forty.bin", 0));   // pieces 0-15 in memory
  ASSERT_TRUE(Piece("repo/forty.bin", 16));  // 16-31 push them out to disk
  ASSERT_EQ(store_->PartCalls(), 2u);
  ASSERT_TRUE(WaitForPieceFiles(folder(), 16));

  auto promoted = Piece("repo/forty.bin", 3);
  ASSERT_TRUE(promoted);
  EXPECT_EQ(*promoted, Bytes("repo/forty.bin", 3 * kPieceSize, 4 * kPieceSize));
  EXPECT_EQ(store_->PartCalls(), 2u);

  now_.store(now_.load() + std::chrono::minutes(31));
  auto expired = Piece("repo/forty.bin", 5);
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, Bytes("repo/forty.bin", 5 * kPieceSize, 6 * kPieceSize));
  ASSERT_EQ(store_->PartCalls(), 3u);
  EXPECT_EQ(store_->PartRequests().back(),
            (std::vector<BlobPart>{{5 * kPieceSize, 5 * kPieceSize + kReadPartWindowSize}}));
  EXPECT_EQ(lines_->Count("Removing expired key"), 1);
}

TEST_F(PieceCacheTest, AFailedWindowReadLeavesItsPiecesToBeReadAgain) {
  Make(32, 64);
  Put("repo/big.bin", 40 * kMiB);
  const size_t before = store_->PartCalls();
  store_->FailParts(true);
  auto failed = Piece("repo/big.bin", 16);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "storage is down");
  store_->FailParts(false);
  for (int n : {17, 16}) {
    auto piece = Piece("repo/big.bin", n);
    ASSERT_TRUE(piece) << piece.error().message();
    EXPECT_EQ(*piece, Bytes("repo/big.bin", n * kPieceSize, (n + 1) * kPieceSize));
  }
  // One failed read, then one for 17 and one for 16: no empty piece was taken for a hit.
  EXPECT_EQ(store_->PartCalls(), before + 3);
}

TEST_F(PieceCacheTest, APieceOfALongPathIsKeptOnDiskUnderTheHashOfItsPath) {
  Make(16, 64);
  const std::string path = "repo/" + std::string(295, 'p');
  ASSERT_EQ(path.size(), 300u);
  Put(path, 36 * kMiB);
  ASSERT_TRUE(Piece(path, 0));
  ASSERT_TRUE(Piece(path, 16));
  ASSERT_TRUE(WaitForPieceFiles(folder(), 16));
  bool hashed = false;
  for (const auto& f : fs::directory_iterator(folder())) {
    hashed |= f.path().filename().string().find(commons::crypto::primitives::Sha256Hex(path)) !=
              std::string::npos;
  }
  EXPECT_TRUE(hashed);
  auto promoted = Piece(path, 7);
  ASSERT_TRUE(promoted);
  EXPECT_EQ(*promoted, Bytes(path, 7 * kPieceSize, 8 * kPieceSize));
  EXPECT_EQ(store_->PartCalls(), 2u);
  EXPECT_EQ(lines_->Count("Failed to store in disk"), 0);
}

TEST_F(PieceCacheTest, StartUpRemovesOnlyPieceFilesOfAnEarlierRun) {
  fs::create_directories(folder() / "a|b|1|2");
  std::ofstream(folder() / "0ab|repo-x.bin|0|2097152") << "old";
  std::ofstream(folder() / "notes.txt") << "keep";
  std::ofstream(folder() / "0ab|repo-x.bin|0|end") << "keep";
  Make(16, 64);
  EXPECT_FALSE(fs::exists(folder() / "0ab|repo-x.bin|0|2097152"));
  EXPECT_TRUE(fs::exists(folder() / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder() / "0ab|repo-x.bin|0|end"));
  EXPECT_TRUE(fs::is_directory(folder() / "a|b|1|2"));
}

TEST_F(PieceCacheTest, NegativeSizesTurnTheirCacheOffWithOneWarningEach) {
  Make(-1, -1, -1);
  for (const char* key : {"piecesInMemoryCacheSize", "piecesDiskCacheSize", "fileInfoCacheSize"}) {
    EXPECT_EQ(lines_->Count(std::string(key) + " is negative (-1): that cache is off"), 1) << key;
  }
  Put("repo/a.bin", 3 * kMiB);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(cache_->FileInfoByFilename(kPieceCacheBg, "repo/a.bin"));
    auto piece = Piece("repo/a.bin", 1);
    ASSERT_TRUE(piece);
    EXPECT_EQ(*piece, Bytes("repo/a.bin", kPieceSize, 3 * kMiB));
  }
  EXPECT_EQ(store_->InfoCalls(), 2);
  EXPECT_EQ(store_->PartCalls(), 2u);
  EXPECT_EQ(store_->PartRequests().back(), (std::vector<BlobPart>{{kPieceSize, 2 * kPieceSize}}));
  EXPECT_EQ(cache_->FileInfoLock(kPieceCacheBg, "repo/a.bin"), nullptr);
  EXPECT_EQ(PieceFilesIn(folder()), 0);
}

TEST(DiskFileNameTest, KeysBecomeFileNamesOfTheFourFieldForm) {
  const std::string sha(64, 'a');
  const std::string key = ContentKey(sha, "repo/dir/a.bin", kPieceSize);
  EXPECT_EQ(key, sha + "|repo/dir/a.bin|2097152|4194304");
  EXPECT_EQ(DiskFileName(key), sha + "|repo-dir-a.bin|2097152|4194304");
  EXPECT_TRUE(IsPieceFileName(DiskFileName(key)));

  const std::string longPath(300, 'x');
  const std::string longName = DiskFileName(ContentKey(sha, longPath, 0));
  EXPECT_EQ(longName, sha + "|" + commons::crypto::primitives::Sha256Hex(longPath) + "|0|2097152");
  EXPECT_LE(longName.size(), 255u);

  for (const char* name : {"a|b|c", "a|b|1|x", "a|b|c|1|2", "|b|1", "notes.txt", "a|b||2"}) {
    EXPECT_FALSE(IsPieceFileName(name)) << name;
  }
  EXPECT_TRUE(IsPieceFileName("a||1|2"));
}

}  // namespace
}  // namespace p2p::tracker::provider
