// blobinfo_bench: the program behind bench/blobinfo and bench/blobinfo-zip.
//   blobinfo_bench calc MIME FILE          one Calc over FILE with the provider for MIME; prints
//                                           "bytes=N seconds=S parts=P maxrss_kb=K checksum=C"
//   blobinfo_bench gen-random BYTES SEED FILE   seeded pseudo-random bytes
//   blobinfo_bench gen-zip BYTES SEED FILE      about BYTES of seeded text-like data in a zip whose
//                                           every entry is deflated with a data descriptor
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "commons/io/reader.h"
#include "commons/log/logger.h"
#include "ferrant/blob/provider.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: blobinfo_bench calc MIME FILE | gen-random BYTES SEED FILE | "
               "gen-zip BYTES SEED FILE\n");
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

int GenRandom(int64_t bytes, uint64_t seed, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> chunk(1 << 17);
  while (bytes > 0) {
    for (auto& w : chunk) w = gen();
    auto n = std::min<int64_t>(bytes, static_cast<int64_t>(chunk.size() * 8));
    out.write(reinterpret_cast<const char*>(chunk.data()), n);
    bytes -= n;
  }
  return out ? 0 : 1;
}

void PutLe16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void PutLe32(std::string& s, uint32_t v) {
  PutLe16(s, v & 0xffff);
  PutLe16(s, v >> 16);
}

// Words drawn with a skewed distribution: compresses about as well as source code or logs.
std::string TextLike(size_t n, std::mt19937_64& gen) {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    std::mt19937_64 g(12345);
    for (int i = 0; i < 4000; ++i) {
      std::string word;
      int len = 2 + static_cast<int>(g() % 9);
      for (int j = 0; j < len; ++j) word.push_back(static_cast<char>('a' + g() % 26));
      w.push_back(word);
    }
    return w;
  }();
  std::string out;
  out.reserve(n + 16);
  std::uniform_real_distribution<double> u(0, 1);
  while (out.size() < n) {
    double x = u(gen);
    size_t i = static_cast<size_t>(x * x * x * static_cast<double>(words.size()));
    out += words[i];
    uint64_t r = gen() % 16;
    out += r == 0 ? "\n" : r == 1 ? ", " : r == 2 ? std::to_string(gen() % 1000) + " " : " ";
  }
  out.resize(n);
  return out;
}

int GenZip(int64_t bytes, uint64_t seed, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 gen(seed);
  std::string directory;
  uint32_t offset = 0;
  int entries = 0;
  while (bytes > 0) {
    size_t size = std::min<int64_t>(bytes, 64 * 1024 + static_cast<int64_t>(gen() % (4 << 20)));
    bytes -= static_cast<int64_t>(size);
    std::string content = TextLike(size, gen);
    std::string name =
        "dir" + std::to_string(entries % 7) + "/file" + std::to_string(entries) + ".txt";
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string data(deflateBound(&zs, content.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(content.data());
    zs.avail_in = static_cast<uInt>(content.size());
    zs.next_out = reinterpret_cast<Bytef*>(data.data());
    zs.avail_out = static_cast<uInt>(data.size());
    deflate(&zs, Z_FINISH);
    data.resize(zs.total_out);
    deflateEnd(&zs);
    auto crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(size)));

    std::string local;
    PutLe32(local, 0x04034b50);
    PutLe16(local, 20);
    PutLe16(local, 8);  // sizes in a data descriptor
    PutLe16(local, 8);
    PutLe32(local, 0);
    PutLe32(local, 0);
    PutLe32(local, 0);
    PutLe32(local, 0);
    PutLe16(local, static_cast<uint32_t>(name.size()));
    PutLe16(local, 0);
    local += name;
    local += data;
    PutLe32(local, 0x08074b50);
    PutLe32(local, crc);
    PutLe32(local, static_cast<uint32_t>(data.size()));
    PutLe32(local, static_cast<uint32_t>(size));
    out.write(local.data(), static_cast<std::streamsize>(local.size()));

    PutLe32(directory, 0x02014b50);
    PutLe16(directory, 20);
    PutLe16(directory, 20);
    PutLe16(directory, 8);
    PutLe16(directory, 8);
    PutLe32(directory, 0);
    PutLe32(directory, crc);
    PutLe32(directory, static_cast<uint32_t>(data.size()));
    PutLe32(directory, static_cast<uint32_t>(size));
    PutLe16(directory, static_cast<uint32_t>(name.size()));
    PutLe16(directory, 0);
    PutLe16(directory, 0);
    PutLe16(directory, 0);
    PutLe16(directory, 0);
    PutLe32(directory, 0);
    PutLe32(directory, offset);
    directory += name;
    offset += static_cast<uint32_t>(local.size());
    ++entries;
  }
  std::string end;
  PutLe32(end, 0x06054b50);
  PutLe16(end, 0);
  PutLe16(end, 0);
  PutLe16(end, static_cast<uint32_t>(entries));
  PutLe16(end, static_cast<uint32_t>(entries));
  PutLe32(end, static_cast<uint32_t>(directory.size()));
  PutLe32(end, offset);
  PutLe16(end, 0);
  out << directory << end;
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  if (mode == "calc" && argc == 4) return Calc(argv[2], argv[3]);
  if (mode == "gen-random" && argc == 5) {
    return GenRandom(std::stoll(argv[2]), std::stoull(argv[3]), argv[4]);
  }
  if (mode == "gen-zip" && argc == 5)
    return GenZip(std::stoll(argv[2]), std::stoull(argv[3]), argv[4]);
  return Usage();
}
