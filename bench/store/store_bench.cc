// store_bench: the program behind bench/store.
//   store_bench get BASE_URL TOKEN SHA256        GetBinary through DepotryBlobStore, read to the
//                                                end; prints "bytes=N seconds=S maxrss_kb=K"
//   store_bench store-fs DIR FILE SHA256 MODE    FileBlobStore StoreBinary of FILE into DIR, MODE
//                                                "move" (handed over) or "copy" (kept); prints
//                                                "seconds=S maxrss_kb=K"
//   store_bench gen BYTES SEED FILE              seeded pseudo-random bytes
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "commons/base/context.h"
#include "commons/log/logger.h"
#include "ferrant/config/depo_config.h"
#include "ferrant/httpclient/httpclient.h"
#include "ferrant/log/service_logger.h"
#include "ferrant/store/blob_store.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: store_bench get BASE_URL TOKEN SHA256 | store-fs DIR FILE SHA256 move|copy "
               "| gen BYTES SEED FILE\n");
  return 2;
}

long MaxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int Get(const std::string& baseUrl, const std::string& token, const std::string& sha) {
  namespace fs = std::filesystem;
  fs::path conn =
      fs::temp_directory_path() / ("store-bench-" + std::to_string(::getpid()) + ".depotry.yaml");
  std::ofstream(conn) << "baseUrl: " << baseUrl << "\naccessToken: " << token << "\n";
  auto depo = ferrant::config::NewFileBasedDepoConfig(conn.string());
  fs::remove(conn);
  ferrant::httpclient::InitInternalClient(false, 0);
  auto store = ferrant::store::NewDepotryBlobStore(*depo, ferrant::httpclient::InternalClient());

  auto start = std::chrono::steady_clock::now();
  auto stream = store->GetBinary(commons::Context::Background(), sha);
  if (!stream) {
    std::fprintf(stderr, "get: %s\n", stream.error().message().c_str());
    return 1;
  }
  std::vector<char> buf(256 * 1024);
  int64_t bytes = 0;
  for (;;) {
    auto n = (*stream)->Read(buf);
    if (!n) {
      std::fprintf(stderr, "read: %s\n", n.error().message().c_str());
      return 1;
    }
    if (*n == 0) break;
    bytes += static_cast<int64_t>(*n);
  }
  (void)(*stream)->Close();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("bytes=%lld seconds=%.6f maxrss_kb=%ld\n", static_cast<long long>(bytes), seconds,
              MaxRssKb());
  return 0;
}

int StoreFs(const std::string& dir, const std::string& file, const std::string& sha,
            const std::string& mode) {
  auto store = ferrant::store::NewFileBlobStore(dir);
  auto source =
      mode == "move" ? ferrant::store::SourceFile::kHandOver : ferrant::store::SourceFile::kKeep;
  auto start = std::chrono::steady_clock::now();
  auto s = store->StoreBinary(commons::Context::Background(), sha, "", file, source);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!s) {
    std::fprintf(stderr, "store: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("seconds=%.6f maxrss_kb=%ld\n", seconds, MaxRssKb());
  return 0;
}

int Gen(int64_t bytes, uint64_t seed, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> block(1 << 17);
  while (bytes > 0) {
    for (auto& w : block) w = gen();
    auto n = std::min<int64_t>(bytes, static_cast<int64_t>(block.size() * sizeof(uint64_t)));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    bytes -= n;
  }
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ferrant::log::SetServiceLogger(commons::log::NilLogger());
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "get") return Get(args[1], args[2], args[3]);
  if (args.size() == 5 && args[0] == "store-fs") return StoreFs(args[1], args[2], args[3], args[4]);
  if (args.size() == 4 && args[0] == "gen") {
    return Gen(std::stoll(args[1]), std::stoull(args[2]), args[3]);
  }
  return Usage();
}
