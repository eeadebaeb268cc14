#include "p2p/client/peer/download/work_file_warmer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commons/io/fd_io.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/common/pieces/piece.h"

namespace p2p::client::peer::download {
namespace {

using common::pieces::kPieceSize;
using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Whether every page of the file lies in the page cache.
bool AllResident(const std::string& path) {
  commons::osutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const auto size = static_cast<size_t>(std::filesystem::file_size(path));
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return false;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  const bool ok = ::mincore(map, size, resident.data()) == 0;
  ::munmap(map, size);
  if (!ok) return false;
  for (unsigned char r : resident) {
    if ((r & 1) == 0) return false;
  }
  return true;
}

TEST(WorkFileWarmerTest, AllocatesTheFileAndMakesItsPagesNoFurtherAheadThanAllowed) {
  commons::sysconfig::testutil::TempDir dir;
  const int64_t size = 5 * kPieceSize + 100;
  // A piece an earlier batch wrote: its bytes stay.
  const std::string held(100, 'h');
  const std::string path = dir.Write("f.downloading", held);
  {
    WorkFileWarmer warmer({.tasks = 3, .ahead = 2 * kPieceSize});
    warmer.Start(path, size);
    warmer.Start(path, 2 * size);  // only the first call counts
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(size));
    ASSERT_TRUE(Eventually([&] { return warmer.Warmed() == 2 * kPieceSize; }));
    EXPECT_EQ(warmer.Warmed(), 2 * kPieceSize);
    warmer.Wrote(4 * kPieceSize);
    ASSERT_TRUE(Eventually([&] { return warmer.Warmed() == size; }));
  }
  EXPECT_TRUE(AllResident(path));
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
