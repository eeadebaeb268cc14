#include "p2p/client/storage/file/checksums.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"

namespace p2p::client::storage::file {
namespace {

using common::pieces::kPieceSize;
using commons::Context;

constexpr int64_t kOneMiB = 1048576;

std::string PseudoRandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::array<uint8_t, 4> ZlibCrcBytes(std::string_view bytes) {
  const uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  return {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
          static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
}

std::vector<uint8_t> OneShotSha256(std::string_view bytes) {
  std::vector<uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

TEST(CalcChecksumsTest, PiecesAndDigestMatchZlibAndOpenSsl) {
  struct Case {
    int64_t size;
    std::vector<int64_t> pieceSizes;
  };
  const Case cases[] = {
      {5 * kOneMiB, {2 * kOneMiB, 2 * kOneMiB, kOneMiB}},
      {4 * kOneMiB, {2 * kOneMiB, 2 * kOneMiB}},
      {0, {}},
      {1, {1}},
      {2 * kOneMiB + 1, {2 * kOneMiB, 1}},
  };
  commons::sysconfig::testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string content = PseudoRandomBytes(static_cast<size_t>(c.size), 7);
    const std::string path = dir.Write("f" + std::to_string(c.size), content);

    auto sums = CalcChecksums(Context::Background(), path);
    ASSERT_TRUE(sums) << sums.error().message();
    EXPECT_EQ(sums->Size, c.size);
    EXPECT_EQ(sums->Checksum, OneShotSha256(content));
    ASSERT_EQ(sums->Pieces.size(), c.pieceSizes.size());
    for (size_t i = 0; i < c.pieceSizes.size(); ++i) {
      const auto& meta = sums->Pieces.at(static_cast<int>(i));
      EXPECT_EQ(meta.Size, c.pieceSizes[i]);
      EXPECT_EQ(meta.Checksum,
                ZlibCrcBytes(std::string_view(content).substr(i * kPieceSize, meta.Size)));
    }
  }
}

TEST(CalcChecksumsTest, MissingFileIsNotFoundWithTheOpenErrorAsText) {
  commons::sysconfig::testutil::TempDir dir;
  const std::string path = dir.path() + "/missing";
  for (bool stream : {false, true}) {
    commons::Status st =
        stream
            ? StreamFileInPieces(Context::Background(), path, 10,
                                 [](const Context&, std::string, int) { return commons::Status{}; })
            : commons::Status(CalcChecksums(Context::Background(), path).map([](auto&&) {}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "failed to open file: open " + path + ": No such file or directory");
    EXPECT_EQ(&st.error().kind(), &commons::kinds::kNotFound);
    EXPECT_FALSE(st.error().cause());  // the cause travels as text only
  }
  // A folder opens but does not read: that is a read error, not a missing file.
  auto folder = CalcChecksums(Context::Background(), dir.path());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().Is(commons::kinds::kNotFound));
}

TEST(StreamFileInPiecesTest, CountBoundsThePiecesAndEachPieceKeepsItsBytes) {
  commons::sysconfig::testutil::TempDir dir;
  const std::string content = PseudoRandomBytes(5 * kOneMiB, 11);
  const std::string path = dir.Write("f", content);
  struct Case {
    int64_t count;
    size_t sent;
  };
  for (const Case& c : {Case{0, 0}, Case{2, 2}, Case{3, 3}, Case{2147483647, 3}}) {
    SCOPED_TRACE(c.count);
    std::vector<std::string> kept;
    auto st = StreamFileInPieces(Context::Background(), path, c.count,
                                 [&](const Context&, std::string piece, int index) {
                                   EXPECT_EQ(index, static_cast<int>(kept.size()));
                                   kept.push_back(std::move(piece));
                                   return commons::Status{};
                                 });
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(kept.size(), c.sent);
    // Earlier pieces were not overwritten by the reads after them.
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i], content.substr(i * kPieceSize, kPieceSize)) << "piece " << i;
    }
  }
}

TEST(StreamFileInPiecesTest, AFailingPieceFunctionStopsTheReading) {
  commons::sysconfig::testutil::TempDir dir;
  const std::string path = dir.Write("f", PseudoRandomBytes(8 * kOneMiB + 5, 3));  // pieces 0..4
  const commons::Error stop(commons::kinds::kAborted, "client went away");
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream);
    std::vector<int> seen;
    auto onPiece = [&](int index) -> commons::Status {
      seen.push_back(index);
      if (index == 3) return commons::Unexpected(stop);
      return {};
    };
    commons::Status st =
        stream ? StreamFileInPieces(Context::Background(), path, 100,
                                    [&](const Context&, std::string, int i) { return onPiece(i); })
               : DoOnFullFileInOrder(
                     Context::Background(), path,
                     [&](const Context&, std::span<const char>, int i) { return onPiece(i); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "client went away");
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));  // piece 4 was never read
  }
}

}  // namespace
}  // namespace p2p::client::storage::file
