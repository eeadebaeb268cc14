// CalcCrc32 against zlib's crc32 over the same 2 MiB pieces, in one run: the throughput of each
// on one core, the CPU share per GB/s of pieces and the ratio.
// Usage: crc32_bench [GIB [RUNS [PIECES]]] (default 4 GiB per measurement, 3 runs, medians, 32
// distinct pieces; 1 piece keeps the data in the caches and shows the code path's own speed).
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "p2p/common/pieces/piece.h"

namespace {

using p2p::common::pieces::kPieceSize;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Figure {
  double gbPerSecond;  // decimal GB of pieces per wall second
  double cpuPerGbps;   // per cent of one core per GB/s of pieces
  uint32_t checksum;   // both functions must agree
};

Figure Measure(const std::vector<std::string>& pieces, int64_t total,
               const std::function<uint32_t(const std::string&)>& crc) {
  uint32_t sum = 0;
  int64_t done = 0;
  double cpu0 = ThreadCpuSeconds();
  double wall0 = WallSeconds();
  while (done < total) {
    for (const std::string& p : pieces) {
      sum ^= crc(p);
      done += static_cast<int64_t>(p.size());
    }
  }
  double wall = WallSeconds() - wall0;
  double cpu = ThreadCpuSeconds() - cpu0;
  double gb = static_cast<double>(done) / 1e9;
  return {gb / wall, cpu / gb * 100.0, sum};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int64_t gib = argc > 1 ? std::atoll(argv[1]) : 4;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  int count = argc > 3 ? std::atoi(argv[3]) : 32;
  if (gib <= 0 || runs <= 0 || count <= 0) {
    std::fprintf(stderr, "usage: crc32_bench [GIB [RUNS [PIECES]]]\n");
    return 2;
  }
  // By default 64 MiB of pieces: more than the caches hold, as when pieces come off a disk.
  std::mt19937_64 rng(2097152);
  std::vector<std::string> pieces(static_cast<size_t>(count),
                                  std::string(static_cast<size_t>(kPieceSize), '\0'));
  for (std::string& p : pieces) {
    for (char& c : p) c = static_cast<char>(rng());
  }
  int64_t total = gib << 30;

  auto ours = [](const std::string& p) { return p2p::common::pieces::CalcCrc32(p); };
  auto zlib = [](const std::string& p) {
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(p.data()), p.size()));
  };
  std::vector<double> oursGbps, oursCpu, zlibGbps, zlibCpu;
  for (int r = 0; r < runs; ++r) {
    Figure a = Measure(pieces, total, ours);
    Figure b = Measure(pieces, total, zlib);
    if (a.checksum != b.checksum) {
      std::fprintf(stderr, "CalcCrc32 and zlib disagree\n");
      return 1;
    }
    oursGbps.push_back(a.gbPerSecond);
    oursCpu.push_back(a.cpuPerGbps);
    zlibGbps.push_back(b.gbPerSecond);
    zlibCpu.push_back(b.cpuPerGbps);
  }
  double og = Median(oursGbps), zg = Median(zlibGbps);
  std::printf("pieces: %d x 2 MiB, %lld GiB per measurement, %d runs (medians)\n",
              static_cast<int>(pieces.size()), static_cast<long long>(gib), runs);
  std::printf("CalcCrc32 (ISA-L): %.2f GB/s, %.2f %% of one core per GB/s\n", og, Median(oursCpu));
  std::printf("zlib crc32:        %.2f GB/s, %.2f %% of one core per GB/s\n", zg, Median(zlibCpu));
  std::printf("ratio CalcCrc32 / zlib: %.2fx   (bar: <= 3 %% of one core per GB/s)\n", og / zg);
  return 0;
}
