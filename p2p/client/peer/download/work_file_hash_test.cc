#include "p2p/client/peer/download/work_file_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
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
    int readBack;
    int64_t prefixAfter;    // bytes hashed before the final read
    int64_t staleTail = 0;  // bytes of an older, longer file beyond `size`, cut before Finish
  };
  const Case cases[] = {
      {"in order", {}, {0, 1, 2, 3, 4, 5}, 4, size},
      {"reversed, read back 4 at a time", {}, {5, 4, 3, 2, 1, 0}, 4, 5 * kPieceSize},
      {"reversed, no read-back", {}, {5, 4, 3, 2, 1, 0}, 0, kPieceSize},
      {"held pieces carry the prefix", {1, 2}, {0, 3, 4, 5}, 4, size},
      {"piece 0 held, never written now", {0}, {1, 2}, 4, 0},
      {"rewritten inside the prefix", {}, {0, 1, 1, 2, 3, 4, 5}, 4, 0},
      {"stale tail cut", {}, {0, 1, 2, 3, 4, 5}, 4, size, 3 * kPieceSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commons::sysconfig::testutil::TempDir dir;
    const std::string path = dir.Write("f.downloading", "");
    auto file = commons::io::PositionalFile::Open(path, O_RDWR);
    ASSERT_TRUE(file);
    if (c.staleTail > 0) {
      ASSERT_TRUE((*file)->WriteAt(std::string(size + c.staleTail, 'z'), 0));
    }
    WorkFileHasher hasher;
    for (int i : c.held) {
      const std::string bytes = HashedPiece(i, size);
      ASSERT_TRUE((*file)->WriteAt(bytes, i * kPieceSize));
      hasher.Held(i, static_cast<int64_t>(bytes.size()));
    }
    for (int i : c.order) {
      const std::string bytes = HashedPiece(i, size);
      ASSERT_TRUE((*file)->WriteAt(bytes, i * kPieceSize));
      hasher.Written(i, bytes, **file, c.readBack);
    }
    EXPECT_EQ(hasher.PrefixBytes(), c.prefixAfter);
    if (c.staleTail > 0) {
      ASSERT_EQ(::ftruncate((*file)->fd(), size), 0);
      hasher.Truncated(size);
    }
    auto sums = hasher.Finish(**file);
    ASSERT_TRUE(sums) << sums.error().message();
    auto [sha, length] = FullRead(path);
    EXPECT_EQ(commons::crypto::primitives::HexEncode(std::string_view(
                  reinterpret_cast<const char*>(sums->Checksum.data()), sums->Checksum.size())),
              sha);
    EXPECT_EQ(sums->Size, length);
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
    hasher.Written(i, HashedPiece(i, size), **file, 4);
  }
  ASSERT_EQ(::ftruncate((*file)->fd(), kPieceSize + 10), 0);
  hasher.Truncated(kPieceSize + 10);
  EXPECT_EQ(hasher.PrefixBytes(), 0);
  auto sums = hasher.Finish(**file);
  ASSERT_TRUE(sums);
  EXPECT_EQ(sums->Size, kPieceSize + 10);
}

}  // namespace
}  // namespace p2p::client::peer::download
