// The peer's local store: CalcChecksums of a file against sha256sum of the same file (page cache
// warm, alternating runs, medians), and SavePieceAvailable into a store of 50 complete records of
// 2,048 pieces with one download in progress, against one plain write and rename of the same
// number of bytes.
// Usage: state_store_bench FOLDER [MIB [RUNS [SAVES]]] (default 1024 MiB, 3 runs, 2048 saves).
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/client/storage/file/checksums.h"
#include "p2p/client/storage/file/state_file.h"

namespace {

namespace file = p2p::client::storage::file;
namespace config = p2p::client::config;
using p2p::common::pieces::kPieceSize;

constexpr int kRecords = 50;
constexpr int kPiecesPerRecord = 2048;

double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class QuietBearer final : public p2p::common::LoggerBearer {
 public:
  commons::log::LoggerPtr GetLogger(std::string_view) const override {
    return commons::log::NilLogger();
  }
  commons::log::LoggerPtr GetTrafficLogger() const override { return commons::log::NilLogger(); }
};

bool WriteRandomFile(const std::string& path, int64_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::mt19937_64 rng(20240601);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (int64_t done = 0; done < bytes; done += 1 << 20) {
    for (auto& w : block) w = rng();
    const size_t n = static_cast<size_t>(std::min<int64_t>(1 << 20, bytes - done));
    if (std::fwrite(block.data(), 1, n, f) != n) return false;
  }
  return std::fclose(f) == 0;
}

int Checksums(const std::string& folder, int64_t mib, int runs) {
  const std::string path = folder + "/checksums.bin";
  if (!WriteRandomFile(path, mib << 20)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  const std::string sha256sum = "sha256sum '" + path + "' >/dev/null";
  if (std::system(sha256sum.c_str()) != 0) {  // warms the page cache too
    std::fprintf(stderr, "sha256sum failed\n");
    return 1;
  }
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    double t0 = WallSeconds();
    auto sums = file::CalcChecksums(commons::Context::Background(), path);
    ours.push_back(WallSeconds() - t0);
    if (!sums || sums->Size != (mib << 20)) {
      std::fprintf(stderr, "CalcChecksums failed\n");
      return 1;
    }
    t0 = WallSeconds();
    if (std::system(sha256sum.c_str()) != 0) return 1;
    theirs.push_back(WallSeconds() - t0);
  }
  const double o = Median(ours), t = Median(theirs);
  const double mb = static_cast<double>(mib << 20) / 1e6;
  std::printf("CalcChecksums of %lld MiB (SHA-256 + piece CRC-32s): median %.3f s, %.0f MB/s\n",
              static_cast<long long>(mib), o, mb / o);
  std::printf("sha256sum of the same file:                 median %.3f s, %.0f MB/s\n", t, mb / t);
  std::printf("ratio CalcChecksums / sha256sum speed: %.2f (bar 0.90: %s)\n", t / o,
              t / o >= 0.9 ? "met" : "NOT met");
  std::filesystem::remove(path);
  return 0;
}

// One write of `bytes` into a new file, closed and renamed over `path`: the floor of any save.
double PlainWriteAndRename(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".plain";
  const double t0 = WallSeconds();
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::perror("plain write");
    std::exit(1);
  }
  return WallSeconds() - t0;
}

int Saves(const std::string& folder, int saves) {
  const std::string state = folder + "/var/data/peer/state";
  std::filesystem::create_directories(folder + "/var/data/peer");
  // 50 complete records of 2,048 pieces, written as the store writes them.
  std::vector<file::FileStatePtr> records;
  for (int r = 0; r < kRecords; ++r) {
    auto s = std::make_shared<file::FileState>();
    s->Filename = "repo/complete/" + std::to_string(r) + ".bin";
    s->Status = file::FileStatus::kFileStatusFinished;
    s->Checksum.assign(32, static_cast<uint8_t>(r));
    s->FilePath = folder + "/files/" + std::to_string(r) + ".bin";
    for (int p = 0; p < kPiecesPerRecord; ++p) {
      s->Pieces[p] = {{static_cast<uint8_t>(p), static_cast<uint8_t>(r), 1, 2}, kPieceSize};
    }
    s->Bitfield.assign(kPiecesPerRecord / 8, 0xFF);
    s->Size = kPiecesPerRecord * kPieceSize;
    records.push_back(std::move(s));
  }
  file::StateFileWriter seed;
  if (!seed.Save(state, records)) return 1;

  QuietBearer bearer;
  auto service =
      config::NewService(bearer, config::ClientConfigBuilder()
                                     .StateFilePath(state)
                                     .MaximumFilesToKeep(1000)
                                     .MaximumMBToKeep(std::numeric_limits<int64_t>::max())
                                     .Build());
  auto store = file::NewBitfieldStorageService(commons::Context::Background(), service, bearer);
  const std::string piece(kPieceSize, 'p');
  const int64_t size = int64_t{kPiecesPerRecord} * kPieceSize;
  // Each call is followed by one plain write and rename of as many bytes as the state file then
  // holds, so that both see the same machine.
  std::vector<double> perCall, plain;
  struct stat info {};
  for (int i = 0; i < saves; ++i) {
    const double t0 = WallSeconds();
    auto st = store->SavePieceAvailable(commons::Context::Background(), "repo/downloading.bin",
                                        folder + "/files/downloading.bin.downloading", size,
                                        i % kPiecesPerRecord, piece);
    perCall.push_back(WallSeconds() - t0);
    if (!st) {
      std::fprintf(stderr, "SavePieceAvailable: %s\n", st.error().message().c_str());
      return 1;
    }
    ::stat(state.c_str(), &info);
    plain.push_back(PlainWriteAndRename(folder + "/plain",
                                        std::string(static_cast<size_t>(info.st_size), 's')));
  }

  auto meanOf = [](const std::vector<double>& v) {
    double sum = 0;
    for (double t : v) sum += t;
    return sum / static_cast<double>(v.size());
  };
  const double mean = meanOf(perCall);
  const double plainMean = meanOf(plain);
  const double median = Median(perCall);
  std::sort(perCall.begin(), perCall.end());
  const double p99 = perCall[perCall.size() * 99 / 100];
  const double floor = Median(plain);
  std::printf(
      "SavePieceAvailable, %d records of %d pieces + 1 download (up to %d pieces), state "
      "file %.2f MB, %d calls: mean %.3f ms, median %.3f ms, p99 %.3f ms\n",
      kRecords, kPiecesPerRecord, std::min(saves, kPiecesPerRecord),
      static_cast<double>(info.st_size) / 1e6, saves, mean * 1e3, median * 1e3, p99 * 1e3);
  std::printf(
      "one plain write + rename of the same bytes after each call: mean %.3f ms, median "
      "%.3f ms; ratio of the means %.2f, of the medians %.2f\n",
      plainMean * 1e3, floor * 1e3, mean / plainMean, median / floor);
  std::printf("bar: at most 2 ms per call: %s\n", mean <= 0.002 ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [MIB [RUNS [SAVES]]]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const int64_t mib = argc > 2 ? std::atoll(argv[2]) : 1024;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const int saves = argc > 4 ? std::atoi(argv[4]) : 2048;
  if (int rc = Checksums(folder, mib, runs); rc != 0) return rc;
  return Saves(folder, saves);
}
