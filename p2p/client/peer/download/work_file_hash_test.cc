#include "p2p/client/peer/download/work_file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commons/crypto/primitives.h"
#include "commons/io/file_at.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/common/pieces/piece.h"

namespace p2p::client::peer::download {
namespace {

using common::pieces::kPieceSize;

// Piece i of a file of `size` bytes: its own fill and its number at the front.
std::string HashedPiece(int64_t i, int64_t size) {
  const int64_t length = std::min(kPieceSize, size - i * kPieceSize);
  std::string bytes(static_cast<size_t>(length), static_cast<char>('A' + i % 26));
  const std::string stamp = std::to_string(i);
  bytes.replace(0, std::min(stamp.size(), bytes.size()), stamp.substr(0, bytes.size()));
  return bytes;
}

std::string HexOf(const WorkFileHasher::Sums& sums) {
  return commons::crypto::primitives::HexEncode(
      std::string_view(reinterpret_cast<const char*>(sums.Checksum.data()), sums.Checksum.size()));
}

// What the hasher must give: the SHA-256 and size of a full read of the file.
std::pair<std::string, int64_t> FullRead(const std::string& path) {
  std::string bytes = commons::io::ReadFile(path).value();
  return {commons::crypto::primitives::Sha256Hex(bytes), static_cast<int64_t>(bytes.size())};
}

TEST(WorkFileHasherTest, EqualsAFullReadWhateverTheOrder) {
  const int64_t size = 5 * kPieceSize + 1000;  // six pieces, the last one short
  struct Case {
    const char* name;
    std::vector<int> held;   // pieces an earlier batch left in the file
    std::vector<int> order;  // pieces written now, in this order
    int64_t prefixAfter;     // bytes hashed before the final read
    int64_t staleTail = 0;   // bytes of an older, longer file beyond `size`, cut before Finish
  };
  const Case cases[] = {
      {"in order", {}, {0, 1, 2, 3, 4, 5}, size},
      {"reversed", {}, {5, 4, 3, 2, 1, 0}, size},
      {"a gap left to the final read", {}, {0, 1, 3, 4, 5}, 2 * kPieceSize},
      {"held pieces carry the prefix", {1, 2}, {0, 3, 4, 5}, size},
      {"piece 0 held, never written now: nothing read back", {0}, {1, 2}, 0},
      {"rewritten inside the prefix", {}, {0, 1, 1, 2, 3, 4, 5}, 0},
      {"stale tail cut", {}, {0, 1, 2, 3, 4, 5}, size, 3 * kPieceSize},
  };
  // The same pieces through a hasher of the test's own, through a follower's task, and through a
  // follower that only starts the write-back, which leaves the whole file to the final read.
  enum Mode { kOwn, kFollowed, kFollowedWithoutHashing };
  for (const Mode mode : {kOwn, kFollowed, kFollowedWithoutHashing}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(mode));
      const bool followed = mode != kOwn;
      commons::sysconfig::testutil::TempDir dir;
      const std::string path = dir.Write("f.downloading", "");
      auto file = commons::io::PositionalFile::Open(path, O_RDWR);
      ASSERT_TRUE(file);
      if (c.staleTail > 0) {
        ASSERT_TRUE((*file)->WriteAt(std::string(size + c.staleTail, 'z'), 0));
      }
      WorkFileHasher own;
      std::optional<WorkFileFollower> follower;
      if (followed) follower.emplace(**file, mode == kFollowed);
      // Writes piece i; `held`: by an earlier batch.
      auto write = [&](int i, bool held) {
        const std::string bytes = HashedPiece(i, size);
        ASSERT_TRUE((*file)->WriteAt(bytes, i * kPieceSize));
        const auto n = static_cast<int64_t>(bytes.size());
        if (followed && held) follower->Held(i, n);
        if (followed && !held) follower->Written(i, n);
        if (!followed && held) own.Held(i, n);
        if (!followed && !held) {
          own.Written(i, n);
          while (own.ReadBackOne(**file)) {
          }
        }
      };
      for (int i : c.held) write(i, true);
      for (int i : c.order) write(i, false);
      WorkFileHasher& hasher = followed ? follower->Drain() : own;
      EXPECT_EQ(hasher.PrefixBytes(), mode == kFollowedWithoutHashing ? 0 : c.prefixAfter);
      if (c.staleTail > 0) {
        ASSERT_EQ(::ftruncate((*file)->fd(), size), 0);
        hasher.Truncated(size);
      }
      auto sums = hasher.Finish(**file);
      ASSERT_TRUE(sums) << sums.error().message();
      auto [sha, length] = FullRead(path);
      EXPECT_EQ(HexOf(*sums), sha);
      EXPECT_EQ(sums->Size, length);
    }
  }
}

TEST(WorkFileHasherTest, CutBelowThePrefixStartsAgainFromByteZero) {
  commons::sysconfig::testutil::TempDir dir;
  const std::string path = dir.Write("f.downloading", "");
  auto file = commons::io::PositionalFile::Open(path, O_RDWR);
  ASSERT_TRUE(file);
  const int64_t size = 3 * kPieceSize;
  WorkFileHasher hasher;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*file)->WriteAt(HashedPiece(i, size), i * kPieceSize));
    hasher.Written(i, kPieceSize);
    while (hasher.ReadBackOne(**file)) {
    }
  }
  ASSERT_EQ(::ftruncate((*file)->fd(), kPieceSize + 10), 0);
  hasher.Truncated(kPieceSize + 10);
  EXPECT_EQ(hasher.PrefixBytes(), 0);
  auto sums = hasher.Finish(**file);
  ASSERT_TRUE(sums);
  EXPECT_EQ(sums->Size, kPieceSize + 10);
}

// A download's batches, each with a follower of its own over a hasher that the digest carries.
TEST(WorkFileDigestTest, BatchesGoOnFromThePrefixUnlessTheFileChangedBetween) {
  const int64_t size = 4 * kPieceSize;
  enum Between { kNothing, kForeignWrite, kReplaced };
  for (const Between between : {kNothing, kForeignWrite, kReplaced}) {
    SCOPED_TRACE(between);
    commons::sysconfig::testutil::TempDir dir;
    const std::string path = dir.Write("f.downloading", "");
    WorkFileDigest digest;
    {
      auto file = commons::io::PositionalFile::Open(path, O_RDWR);
      ASSERT_TRUE(file);
      WorkFileFollower follower(**file, true, digest.Resume((*file)->fd()));
      for (int i : {0, 1}) {
        ASSERT_TRUE((*file)->WriteAt(HashedPiece(i, size), i * kPieceSize));
        follower.Written(i, kPieceSize);
      }
      ASSERT_EQ(follower.Drain().PrefixBytes(), 2 * kPieceSize);
      digest.Leave((*file)->fd());
    }
    if (between == kForeignWrite) {
      auto other = commons::io::PositionalFile::Open(path, O_RDWR);
      ASSERT_TRUE(other);
      ASSERT_TRUE((*other)->WriteAt("x", 5));
      // As a later tick of the clock would stamp it: a write within the tick that stamped the
      // last piece would keep the time on a kernel with coarse timestamps.
      struct stat st {};
      ASSERT_EQ(::fstat((*other)->fd(), &st), 0);
      st.st_mtim.tv_sec += 1;
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(::futimens((*other)->fd(), times), 0);
    } else if (between == kReplaced) {
      std::filesystem::remove(path);
      ASSERT_EQ(dir.Write("f.downloading", HashedPiece(0, size) + HashedPiece(1, size)), path);
    }
    auto file = commons::io::PositionalFile::Open(path, O_RDWR);
    ASSERT_TRUE(file);
    WorkFileFollower follower(**file, true, digest.Resume((*file)->fd()));
    EXPECT_EQ(follower.Drain().PrefixBytes(), between == kNothing ? 2 * kPieceSize : 0);
    follower.Held(0, kPieceSize);
    follower.Held(1, kPieceSize);
    for (int i : {3, 2}) {
      ASSERT_TRUE((*file)->WriteAt(HashedPiece(i, size), i * kPieceSize));
      follower.Written(i, kPieceSize);
    }
    auto sums = follower.Drain().Finish(**file);
    ASSERT_TRUE(sums) << sums.error().message();
    EXPECT_EQ(HexOf(*sums), FullRead(path).first);
    EXPECT_EQ(sums->Size, size);
  }
}

TEST(WorkFileDigestTest, ARewriteStillQueuedWhenTheFollowerGoesBreaksTheCarriedPrefix) {
  commons::sysconfig::testutil::TempDir dir;
  const std::string path = dir.Write("f.downloading", "");
  auto file = commons::io::PositionalFile::Open(path, O_RDWR);
  ASSERT_TRUE(file);
  const int64_t size = 2 * kPieceSize;
  WorkFileHasher hasher;
  {
    WorkFileFollower follower(**file, true, hasher);
    for (int i : {0, 1}) {
      ASSERT_TRUE((*file)->WriteAt(HashedPiece(i, size), i * kPieceSize));
      follower.Written(i, kPieceSize);
    }
    follower.Drain();
    ASSERT_TRUE((*file)->WriteAt(std::string(kPieceSize, 'r'), 0));
    // Queued, maybe not yet taken by the follower's task when it stops.
    follower.Written(0, kPieceSize);
  }
  auto sums = hasher.Finish(**file);
  ASSERT_TRUE(sums);
  EXPECT_EQ(HexOf(*sums), FullRead(path).first);
}

}  // namespace
}  // namespace p2p::client::peer::download
