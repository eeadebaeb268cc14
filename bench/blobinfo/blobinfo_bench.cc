// blobinfo_bench: the program behind bench/blobinfo and bench/blobinfo-zip (their inputs come
// from blobgen).
//   blobinfo_bench calc MIME FILE          one Calc over FILE with the provider for MIME; prints
//                                           "bytes=N seconds=S parts=P maxrss_kb=K checksum=C"
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "commons/io/reader.h"
#include "commons/log/logger.h"
#include "ferrant/blob/provider.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: blobinfo_bench calc MIME FILE\n");
  return 2;
}

int Calc(const std::string& mime, const std::string& path) {
  ferrant::blob::SetBlobLogger(commons::log::NilLogger());
  ferrant::blob::RegisterBlobPartProviders();
  auto file = commons::io::FileReader::Open(path);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().message().c_str());
    return 1;
  }
  ferrant::blob::BlobInfoProvider bip{ferrant::blob::GetBlobPartsProvider(mime)};
  auto start = std::chrono::steady_clock::now();
  auto info = bip.Calc(**file);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!info) {
    std::fprintf(stderr, "calc: %s\n", info.error().message().c_str());
    return 1;
  }
  const auto& list = info->Parts->PartsList;
  int64_t bytes = list.empty() ? 0 : list.back()->End;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("bytes=%lld seconds=%.6f parts=%zu maxrss_kb=%ld checksum=%s\n",
              static_cast<long long>(bytes), seconds, list.size(), usage.ru_maxrss,
              info->Checksum.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  if (mode == "calc" && argc == 4) return Calc(argv[2], argv[3]);
  return Usage();
}
