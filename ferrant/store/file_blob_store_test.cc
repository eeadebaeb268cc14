// FileBlobStore over a temporary folder: reads of ranges and the safety of StoreBinary.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/crypto/primitives.h"
#include "commons/io/reader.h"
#include "commons/utils/osutil/fd.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/store/blob_store.h"

namespace ferrant::store {
namespace {

namespace fs = std::filesystem;
using blob::testing::RandomBytes;
using blob::testing::ReadFile;
using blob::testing::WriteFile;
using commons::Context;

// Small reads, so that ranges are read in many pieces.
commons::Result<std::string> ReadAll(ReadCloser& r) {
  return commons::io::ReadAll(r, {.chunk = 7});
}

mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class FileBlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(blobs_);
    store_ = NewFileBlobStore(blobs_.string());
  }

  // Names in the blob folder other than complete blobs.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(blobs_)) {
      std::string name = e.path().filename().string();
      if (CheckChecksum(name)) continue;
      out.push_back(name);
    }
    return out;
  }
  fs::path Source(std::string_view name, std::string_view bytes) const {
    fs::path p = root_ / name;
    WriteFile(p, bytes);
    return p;
  }

  Context ctx_ = Context::Background();
  commons::sysconfig::testutil::TempDir dir_;
  fs::path root_ = dir_.path();
  fs::path blobs_ = root_ / "blobs";
  BlobStorePtr store_;
};

TEST_F(FileBlobStoreTest, RangesAreCheckedAsTheyAreRead) {
  const std::string blob = RandomBytes(100, 7);
  const std::string sha = commons::crypto::primitives::Sha256Hex(blob);
  WriteFile(blobs_ / sha, blob);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::vector<BlobPart> parts;
    std::string want;
  } cases[] = {
      {{{30, 30}, {40, 35}, {0, 3}}, blob.substr(0, 3)},                    // empty and inverted
      {{{95, kMax}, {kMax - 1, kMax}, {0, 1}}, blob.substr(95) + blob[0]},  // no wrap past the end
      {{{200, 300}}, ""},
  };
  for (const auto& c : cases) {
    auto r = store_->GetBinaryParts(ctx_, sha, c.parts);
    ASSERT_TRUE(r);
    auto got = ReadAll(**r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }

  // A negative start fails when the stream gets there, after the ranges before it.
  std::vector<BlobPart> parts{{0, 4}, {-1, 10}, {10, 20}};
  auto r = store_->GetBinaryParts(ctx_, sha, parts);
  ASSERT_TRUE(r);
  std::string got;
  char buf[64];
  auto first = (*r)->Read(buf);
  ASSERT_TRUE(first);
  got.append(buf, *first);
  EXPECT_EQ(got, blob.substr(0, 4));
  auto bad = (*r)->Read(buf);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kBadRange));

  EXPECT_TRUE((*r)->Close());
  EXPECT_FALSE((*r)->Close());
}

TEST_F(FileBlobStoreTest, MissingBlobFailsToOpen) {
  auto r = store_->GetBinary(ctx_, std::string(64, 'a'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(commons::kinds::kNotFound)) << r.error().message();
  EXPECT_FALSE(store_->GetBinaryParts(ctx_, std::string(64, 'a'), std::vector<BlobPart>{{0, 1}}));
}

TEST_F(FileBlobStoreTest, GivesNoFileInfo) {
  auto info = store_->FileInfoByPath(ctx_, "repo/x", nullptr);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, nullptr);
}

TEST_F(FileBlobStoreTest, MoveAndCopyGiveTheSameBytesAndMode) {
  const std::string blob = RandomBytes(3 << 20, 11);
  const std::string sha = commons::crypto::primitives::Sha256Hex(blob);
  fs::path kept = Source("kept.bin", blob);
  fs::path handed = Source("handed.bin", blob);
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(handed, fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(store_->StoreBinary(ctx_, sha, "", kept.string(), SourceFile::kKeep));
  EXPECT_EQ(ReadFile(blobs_ / sha), blob);
  const mode_t copiedMode = ModeOf(blobs_ / sha);
  EXPECT_EQ(ReadFile(kept), blob) << "a kept source stays as it was";
  EXPECT_EQ(ModeOf(kept), 0600u);
  fs::remove(blobs_ / sha);

  ASSERT_TRUE(store_->StoreBinary(ctx_, sha, "", handed.string(), SourceFile::kHandOver));
  EXPECT_FALSE(fs::exists(handed)) << "a source on the same file system is moved";
  EXPECT_EQ(ReadFile(blobs_ / sha), blob);
  EXPECT_EQ(ModeOf(blobs_ / sha), copiedMode);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(FileBlobStoreTest, HandOverFromAnotherFileSystemIsCopied) {
  fs::path other = "/dev/shm";
  struct stat a, b;
  if (::stat(other.c_str(), &a) != 0 || ::stat(blobs_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at " << other;
  }
  const std::string blob = RandomBytes(100000, 3);
  const std::string sha = commons::crypto::primitives::Sha256Hex(blob);
  fs::path src = other / ("file-blob-store-" + std::to_string(::getpid()));
  WriteFile(src, blob);
  ASSERT_TRUE(store_->StoreBinary(ctx_, sha, "", src.string(), SourceFile::kHandOver));
  EXPECT_EQ(ReadFile(blobs_ / sha), blob);
  EXPECT_TRUE(Leftovers().empty());
  fs::remove(src);
}

TEST_F(FileBlobStoreTest, FailedStoresLeaveTheEarlierBlobIntact) {
  const std::string blob = RandomBytes(500000, 5);
  const std::string sha = commons::crypto::primitives::Sha256Hex(blob);
  WriteFile(blobs_ / sha, blob);

  // A missing source: nothing is touched.
  auto missing = store_->StoreBinary(ctx_, sha, "", (root_ / "nope").string(), SourceFile::kKeep);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("failed to open file '" + (root_ / "nope").string() +
                                                "' to store in binary store: open ",
                                            0),
            0u)
      << missing.error().message();

  // Content that is not the checksum's, moved or copied.
  for (auto mode : {SourceFile::kKeep, SourceFile::kHandOver}) {
    fs::path wrong = Source("wrong.bin", RandomBytes(500000, 6));
    auto s = store_->StoreBinary(ctx_, sha, "", wrong.string(), mode);
    if (mode == SourceFile::kKeep) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message().rfind(
                    "failed to copy binary with checksum '" + sha + "' to blob store: ", 0),
                0u);
      EXPECT_EQ(ReadFile(blobs_ / sha), blob);
    } else {
      // A handed-over file is taken on the caller's word; put the real blob back.
      ASSERT_TRUE(s);
      WriteFile(blobs_ / sha, blob);
    }
  }

  // A store into a folder that is gone fails cleanly.
  auto gone = NewFileBlobStore((root_ / "no-such-folder").string());
  fs::path src = Source("src.bin", blob);
  EXPECT_FALSE(gone->StoreBinary(ctx_, sha, "", src.string(), SourceFile::kHandOver));
  EXPECT_EQ(ReadFile(src), blob) << "a source that could not be stored stays where it was";

  EXPECT_EQ(ReadFile(blobs_ / sha), blob);
  EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
}

// A FIFO as the source: its writer writes some bytes and is killed, so the reader sees the end of
// the stream early. The short content must not replace the blob.
TEST_F(FileBlobStoreTest, SourceCutMidCopyLeavesTheEarlierBlobIntact) {
  const std::string blob = RandomBytes(1 << 20, 9);
  const std::string sha = commons::crypto::primitives::Sha256Hex(blob);
  WriteFile(blobs_ / sha, blob);
  fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) ::_exit(2);
    size_t half = blob.size() / 2;
    for (size_t off = 0; off < half;) {
      ssize_t n = ::write(fd, blob.data() + off, half - off);
      if (n <= 0) ::_exit(3);
      off += static_cast<size_t>(n);
    }
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);

  commons::Status result;
  std::thread store(
      [&] { result = store_->StoreBinary(ctx_, sha, "", fifo.string(), SourceFile::kHandOver); });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  store.join();

  ASSERT_FALSE(result);
  EXPECT_EQ(ReadFile(blobs_ / sha), blob);
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_TRUE(fs::exists(fifo));
}

TEST_F(FileBlobStoreTest, ConcurrentStoresOfOneChecksumLeaveOneCompleteBlob) {
  const std::string blob = RandomBytes(2 << 20, 13);
  const std::string sha = commons::crypto::primitives::Sha256Hex(blob);
  constexpr int kStores = 6;
  std::vector<fs::path> sources;
  for (int i = 0; i < kStores; ++i) sources.push_back(Source("s" + std::to_string(i), blob));
  std::vector<commons::Status> results(kStores);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      results[i] = store_->StoreBinary(ctx_, sha, "", sources[i].string(),
                                       i % 2 ? SourceFile::kHandOver : SourceFile::kKeep);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadFile(blobs_ / sha), blob);
  EXPECT_TRUE(Leftovers().empty());
}

// What a store killed while storing leaves: a temporary file that nobody holds. Files that a
// living store holds (locked), and names that are not the store's own, stay.
TEST_F(FileBlobStoreTest, OpeningRemovesOnlyTemporaryFilesThatNobodyHolds) {
  const std::string sha(64, 'a');
  const std::string stale = "." + sha + ".4242-7-0123456789abcdef.tmp";
  const std::string staleUpper = "." + std::string(64, 'B') + ".1-0-FEDCBA9876543210.tmp";
  const std::string held = "." + sha + ".4243-8-0123456789abcdef.tmp";
  const std::vector<std::string> others = {
      sha,                                        // a stored blob
      "." + sha + ".tmp",                         // not the pattern
      "." + sha + ".12-3-0123456789abcde.tmp",    // 15 hex digits
      "." + sha + ".12-x-0123456789abcdef.tmp",   // counter not a number
      ".aaaa.12-3-0123456789abcdef.tmp",          // not a checksum
      "." + sha + ".12-3-0123456789abcdef.tmpx",  // another suffix
      "notes.txt",
  };
  for (const auto& name : others) WriteFile(blobs_ / name, "x");
  WriteFile(blobs_ / stale, "left by a killed store");
  WriteFile(blobs_ / staleUpper, "");
  WriteFile(blobs_ / held, "a living store's");
  const std::string dirName = "." + sha + ".9-9-0123456789abcdef.tmp";
  fs::create_directory(blobs_ / dirName);
  commons::osutil::UniqueFd holder(::open((blobs_ / held).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

  auto reopened = NewFileBlobStore(blobs_.string());
  EXPECT_FALSE(fs::exists(blobs_ / stale));
  EXPECT_FALSE(fs::exists(blobs_ / staleUpper));
  EXPECT_TRUE(fs::exists(blobs_ / held));
  EXPECT_TRUE(fs::is_directory(blobs_ / dirName));
  for (const auto& name : others) EXPECT_TRUE(fs::exists(blobs_ / name)) << name;

  // Once its holder is gone, the next opening removes it.
  holder.reset();
  reopened = NewFileBlobStore(blobs_.string());
  EXPECT_FALSE(fs::exists(blobs_ / held));
}

// A store held just before its temporary file is renamed into place, by moving and by copying: a
// second store opening the folder then must leave that file alone, and the store completes.
TEST_F(FileBlobStoreTest, AStoreInProgressKeepsItsTemporaryFileWhenAnotherStoreOpens) {
  const fs::path marker = root_ / "held";
  ASSERT_EQ(::setenv("FERRANT_TEST_STORE_HOLD", marker.c_str(), 1), 0);
  for (auto mode : {SourceFile::kKeep, SourceFile::kHandOver}) {
    SCOPED_TRACE(mode == SourceFile::kKeep ? "copied" : "moved");
    const std::string blob = RandomBytes(300000, mode == SourceFile::kKeep ? 21 : 22);
    const std::string sha = commons::crypto::primitives::Sha256Hex(blob);
    fs::path src = Source("held.bin", blob);
    commons::Status result;
    std::thread store(
        [&] { result = store_->StoreBinary(ctx_, sha, "", src.string(), mode); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(fs::exists(marker)) << "the store never reached its last step";
    const auto during = Leftovers();
    EXPECT_EQ(during.size(), 1u);

    auto second = NewFileBlobStore(blobs_.string());
    EXPECT_EQ(Leftovers(), during);

    fs::remove(marker);
    store.join();
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_EQ(ReadFile(blobs_ / sha), blob);
    EXPECT_TRUE(Leftovers().empty());
  }
  ::unsetenv("FERRANT_TEST_STORE_HOLD");
}

}  // namespace
}  // namespace ferrant::store
