#include "p2p/client/peer/download/work_file_warmer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commons/io/fd_io.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "commons/utils/osutil/fd.h"
#include "p2p/common/pieces/piece.h"

namespace p2p::client::peer::download {
namespace {

using common::pieces::kPieceSize;
using namespace std::chrono_literals;

// Whether every page of the file's first `length` bytes is in the page cache.
bool Resident(const std::string& path, int64_t length) {
  commons::osutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  void* map = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return false;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((static_cast<size_t>(length) + page - 1) / page);
  const bool ok = ::mincore(map, static_cast<size_t>(length), in.data()) == 0 &&
                  std::all_of(in.begin(), in.end(), [](unsigned char c) { return c & 1; });
  ::munmap(map, static_cast<size_t>(length));
  return ok;
}

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(WorkFileWarmerTest, AllocatesReadsAheadAndFlushesBehindTheWrites) {
  commons::sysconfig::testutil::TempDir dir;
  const int64_t size = 5 * kPieceSize + 100;
  // A piece an earlier batch wrote: its bytes stay.
  const std::string held(100, 'h');
  const std::string path = dir.Write("f.downloading", held);
  {
    WorkFileWarmer warmer({.tasks = 3, .ahead = 2 * kPieceSize, .flushEvery = 3 * kPieceSize});
    warmer.Start(path, size);
    warmer.Start(path, 2 * size);  // only the first call counts
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(size));
    ASSERT_TRUE(Eventually([&] { return warmer.Warmed() == 2 * kPieceSize; }));
    EXPECT_EQ(warmer.Warmed(), 2 * kPieceSize);
    EXPECT_TRUE(Resident(path, 2 * kPieceSize));
    EXPECT_EQ(warmer.Flushes(), 0);
    warmer.Wrote(4 * kPieceSize);
    ASSERT_TRUE(Eventually([&] { return warmer.Warmed() == size; }));
    // A flush once three pieces are written since the last one, whatever the calls.
    ASSERT_TRUE(Eventually([&] { return warmer.Flushes() == 1; }));
    warmer.Wrote(kPieceSize);
    warmer.Wrote(kPieceSize);
    EXPECT_EQ(warmer.Flushes(), 1);
    warmer.Wrote(kPieceSize);
    ASSERT_TRUE(Eventually([&] { return warmer.Flushes() == 2; }));
  }
  const std::string bytes = commons::io::ReadFile(path).value();
  EXPECT_EQ(bytes.substr(0, held.size()), held);
  EXPECT_EQ(bytes.find_first_not_of('\0', held.size()), std::string::npos);
}

TEST(WorkFileWarmerTest, AMissingFileOrNoSizeIsLeftAlone) {
  commons::sysconfig::testutil::TempDir dir;
  WorkFileWarmer missing;
  missing.Start(dir.path() + "/none", kPieceSize);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/none"));
  const std::string path = dir.Write("empty", "");
  WorkFileWarmer empty;
  empty.Start(path, 0);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_EQ(empty.Warmed(), 0);
}

}  // namespace
}  // namespace p2p::client::peer::download
