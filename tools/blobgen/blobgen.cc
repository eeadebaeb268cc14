#include "tools/blobgen/blobgen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "commons/utils/osutil/fd.h"

namespace tools::blobgen {
namespace {

using commons::Errorf;
using commons::Result;
using commons::Status;
using commons::Unexpected;
using commons::osutil::UniqueFd;

constexpr size_t kBuffer = 1 << 20;

uint64_t SplitMix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

commons::Error SysError(std::string_view op, const std::string& path) {
  return commons::osutil::SysError(op, path, errno);
}

// A file written through a buffer; Close flushes and reports what the kernel says.
class OutFile {
 public:
  static Result<OutFile> Create(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return Unexpected(SysError("create", path));
    return OutFile(std::move(fd), path);
  }
  OutFile(OutFile&& o) noexcept = default;
  OutFile& operator=(OutFile&&) = delete;

  Status Write(std::string_view data) {
    if (buf_.size() + data.size() > kBuffer) {
      if (auto s = Flush(); !s) return s;
      if (data.size() >= kBuffer) return WriteAll(data);
    }
    buf_.append(data);
    return {};
  }
  Status Close() {
    if (auto s = Flush(); !s) return s;
    return fd_.Close(path_);
  }

 private:
  OutFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {
    buf_.reserve(kBuffer);
  }
  Status Flush() {
    auto s = WriteAll(buf_);
    buf_.clear();
    return s;
  }
  Status WriteAll(std::string_view data) { return commons::io::WriteAll(fd_.get(), data, path_); }

  UniqueFd fd_;
  std::string path_;
  std::string buf_;
};

Result<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Unexpected(SysError("stat", path));
  return static_cast<int64_t>(st.st_size);
}

// OUT as a copy of IN, then `len` random bytes written at each offset.
Status CopyAndOverwrite(const std::string& in, const std::string& out,
                        const std::vector<int64_t>& offsets, int64_t len, Prng& prng) {
  std::error_code ec;
  std::filesystem::copy_file(in, out, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Unexpected(Errorf("copy %s to %s: %s", in, out, ec.message()));
  UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return Unexpected(SysError("open", out));
  std::string bytes(static_cast<size_t>(len), '\0');
  for (int64_t offset : offsets) {
    prng.Fill(bytes);
    if (::pwrite(fd.get(), bytes.data(), bytes.size(), offset) !=
        static_cast<ssize_t>(bytes.size())) {
      return Unexpected(SysError("write", out));
    }
  }
  return fd.Close(out);
}

Status CheckRange(const std::string& in, int64_t size, int64_t offset, int64_t len) {
  if (offset < 0 || len < 0 || offset > size || len > size - offset) {
    return Unexpected(
        Errorf("range [%d, %d) is outside %s (%d bytes)", offset, offset + len, in, size));
  }
  return {};
}

void PutLe16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void PutLe32(std::string& s, uint32_t v) {
  PutLe16(s, v & 0xffff);
  PutLe16(s, v >> 16);
}

// 2024-06-01 12:00:00, in MS-DOS and Unix form.
constexpr uint32_t kDosTime = 12 << 11;
constexpr uint32_t kDosDate = ((2024 - 1980) << 9) | (6 << 5) | 1;
constexpr int64_t kUnixTime = 1717243200;

Result<std::string> Deflate(const std::string& content) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Unexpected(Errorf("deflate: init failed"));
  }
  std::string data(deflateBound(&zs, content.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(data.data());
  zs.avail_out = static_cast<uInt>(data.size());
  int rc = deflate(&zs, Z_FINISH);
  data.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Unexpected(Errorf("deflate: %d", rc));
  return data;
}

Status CheckRecipe(const ArchiveRecipe& recipe) {
  if (recipe.entries < 1 || recipe.entries > 65535 || recipe.entry_size < 0 ||
      recipe.entry_size > (1LL << 30) || recipe.grow < -recipe.entry_size ||
      recipe.grow > (1LL << 30) || recipe.replace >= recipe.entries) {
    return Unexpected(Errorf("bad archive recipe: %d entries of %d bytes, replace %d grow %d",
                             recipe.entries, recipe.entry_size, recipe.replace, recipe.grow));
  }
  return {};
}

// A ustar numeric field: zero-padded octal and a NUL.
void PutOctal(char* field, size_t width, uint64_t value) {
  std::string text = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, text.data(), width - 1);
  field[width - 1] = '\0';
}

}  // namespace

Prng::Prng(uint64_t seed) {
  for (auto& s : s_) s = SplitMix(seed);
}

uint64_t Prng::Next() {
  uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

void Prng::Fill(std::span<char> out) {
  size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    uint64_t v = Next();
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<char>(v >> (8 * b));
  }
  if (i < out.size()) {
    uint64_t v = Next();
    for (; i < out.size(); ++i, v >>= 8) out[i] = static_cast<char>(v);
  }
}

std::string TextLike(uint64_t seed, size_t size) {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    Prng g(12345);
    for (int i = 0; i < 4000; ++i) {
      std::string word(2 + g.Next() % 9, ' ');
      for (char& c : word) c = static_cast<char>('a' + g.Next() % 26);
      w.push_back(std::move(word));
    }
    return w;
  }();
  Prng g(seed);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    uint64_t r = g.Next();
    // A cubed uniform value: a few words are frequent and most are rare, as in prose or code.
    double u = static_cast<double>(r >> 11) * 0x1.0p-53;
    out += words[static_cast<size_t>(u * u * u * static_cast<double>(words.size()))];
    switch (r & 15) {
      case 0:
        out += '\n';
        break;
      case 1:
        out += ", ";
        break;
      case 2:
        out += std::to_string((r >> 4) % 1000);
        out += ' ';
        break;
      default:
        out += ' ';
    }
  }
  out.resize(size);
  return out;
}

Status WritePlain(const std::string& out, int64_t size, uint64_t seed) {
  if (size < 0) return Unexpected(Errorf("negative size %d", size));
  auto file = OutFile::Create(out);
  if (!file) return Unexpected(file.error());
  Prng prng(seed);
  std::string chunk(kBuffer, '\0');
  for (int64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, kBuffer));
    prng.Fill(std::span(chunk.data(), n));
    if (auto s = file->Write(std::string_view(chunk.data(), n)); !s) return s;
    left -= static_cast<int64_t>(n);
  }
  return file->Close();
}

Status EditInPlace(const std::string& in, const std::string& out, int64_t offset, int64_t len,
                   uint64_t seed) {
  auto size = FileSize(in);
  if (!size) return Unexpected(size.error());
  if (auto s = CheckRange(in, *size, offset, len); !s) return s;
  Prng prng(seed);
  return CopyAndOverwrite(in, out, {offset}, len, prng);
}

Status EditScattered(const std::string& in, const std::string& out, int count, int64_t len,
                     uint64_t seed) {
  auto size = FileSize(in);
  if (!size) return Unexpected(size.error());
  if (count < 0 || len < 0 || len > *size) {
    return Unexpected(
        Errorf("cannot write %d runs of %d bytes into %s (%d bytes)", count, len, in, *size));
  }
  Prng prng(seed);
  std::vector<int64_t> offsets;
  for (int i = 0; i < count; ++i) {
    offsets.push_back(static_cast<int64_t>(prng.Next() % static_cast<uint64_t>(*size - len + 1)));
  }
  return CopyAndOverwrite(in, out, offsets, len, prng);
}

Status EditInsert(const std::string& in, const std::string& out, int64_t offset, int64_t len,
                  uint64_t seed) {
  auto size = FileSize(in);
  if (!size) return Unexpected(size.error());
  if (auto s = CheckRange(in, *size, offset, 0); !s) return s;
  if (len < 0) return Unexpected(Errorf("negative length %d", len));
  UniqueFd fd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Unexpected(SysError("open", in));
  auto file = OutFile::Create(out);
  if (!file) return Unexpected(file.error());
  std::string chunk(kBuffer, '\0');
  Status status;
  int64_t pos = 0;
  auto copy_up_to = [&](int64_t end) -> Status {
    while (pos < end) {
      const auto want = static_cast<size_t>(std::min<int64_t>(end - pos, kBuffer));
      auto n = commons::io::ReadSomeAt(fd.get(), {chunk.data(), want}, pos, in);
      if (!n) return Unexpected(n.error());
      if (*n == 0) return Unexpected(Errorf("%s shrank", in));
      if (auto s = file->Write(std::string_view(chunk.data(), *n)); !s) return s;
      pos += static_cast<int64_t>(*n);
    }
    return {};
  };
  status = copy_up_to(offset);
  if (status) {
    std::string inserted(static_cast<size_t>(len), '\0');
    Prng(seed).Fill(inserted);
    status = file->Write(inserted);
  }
  if (status) status = copy_up_to(*size);
  fd.reset();
  if (!status) return status;
  return file->Close();
}

std::string EntryName(int index) { return fmt::format("data/entry-{:04d}.txt", index); }

std::string EntryContent(const ArchiveRecipe& recipe, int index) {
  bool replaced = index == recipe.replace;
  uint64_t mix = recipe.seed;
  uint64_t entry_seed = SplitMix(mix) ^ (static_cast<uint64_t>(index) << 1 | (replaced ? 1 : 0));
  return TextLike(entry_seed,
                  static_cast<size_t>(recipe.entry_size + (replaced ? recipe.grow : 0)));
}

namespace {

// One entry's bytes as they go into the zip, with the CRC and size of its content.
struct PackedEntry {
  uint32_t crc = 0;
  uint32_t size = 0;
  std::string data;
};

std::vector<Result<PackedEntry>> PackEntries(const ArchiveRecipe& recipe, int first, int count,
                                             bool deflated) {
  std::vector<Result<PackedEntry>> packed(static_cast<size_t>(count));
  std::vector<std::thread> threads;
  for (int k = 0; k < count; ++k) {
    threads.emplace_back([&, k] {
      std::string content = EntryContent(recipe, first + k);
      PackedEntry e;
      e.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                          static_cast<uInt>(content.size())));
      e.size = static_cast<uint32_t>(content.size());
      if (deflated) {
        auto data = Deflate(content);
        if (!data) {
          packed[static_cast<size_t>(k)] = Unexpected(data.error());
          return;
        }
        e.data = std::move(*data);
      } else {
        e.data = std::move(content);
      }
      packed[static_cast<size_t>(k)] = std::move(e);
    });
  }
  for (auto& t : threads) t.join();
  return packed;
}

}  // namespace

Status WriteZip(const std::string& out, const ArchiveRecipe& recipe, ZipLayout layout) {
  if (auto s = CheckRecipe(recipe); !s) return s;
  auto file = OutFile::Create(out);
  if (!file) return Unexpected(file.error());
  const bool deflated = layout == ZipLayout::kDeflatedDescriptors;
  const uint32_t flags = deflated ? 0x0008 : 0;  // bit 3: sizes follow the data
  const uint32_t method = deflated ? 8 : 0;
  std::string directory;
  uint64_t offset = 0;
  // Entries are made and deflated a batch at a time on all cores, then written in order.
  const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<Result<PackedEntry>> batch;
  for (int i = 0; i < recipe.entries; ++i) {
    if (i % workers == 0) {
      batch = PackEntries(recipe, i, std::min(workers, recipe.entries - i), deflated);
    }
    auto& packed = batch[static_cast<size_t>(i % workers)];
    if (!packed) return Unexpected(packed.error());
    std::string name = EntryName(i);
    const uint32_t crc = packed->crc;
    const uint32_t usize = packed->size;
    std::string data = std::move(packed->data);
    const auto csize = static_cast<uint32_t>(data.size());

    std::string local;
    PutLe32(local, 0x04034b50);
    PutLe16(local, 20);  // version needed: 2.0
    PutLe16(local, flags);
    PutLe16(local, method);
    PutLe16(local, kDosTime);
    PutLe16(local, kDosDate);
    PutLe32(local, deflated ? 0 : crc);
    PutLe32(local, deflated ? 0 : csize);
    PutLe32(local, deflated ? 0 : usize);
    PutLe16(local, static_cast<uint32_t>(name.size()));
    PutLe16(local, 0);  // no extra field
    local += name;
    std::string descriptor;
    if (deflated) {
      PutLe32(descriptor, 0x08074b50);
      PutLe32(descriptor, crc);
      PutLe32(descriptor, csize);
      PutLe32(descriptor, usize);
    }
    for (const std::string* piece : {&local, &data, &descriptor}) {
      if (auto s = file->Write(*piece); !s) return s;
    }

    PutLe32(directory, 0x02014b50);
    PutLe16(directory, 20);  // made by: 2.0, MS-DOS attributes
    PutLe16(directory, 20);
    PutLe16(directory, flags);
    PutLe16(directory, method);
    PutLe16(directory, kDosTime);
    PutLe16(directory, kDosDate);
    PutLe32(directory, crc);
    PutLe32(directory, csize);
    PutLe32(directory, usize);
    PutLe16(directory, static_cast<uint32_t>(name.size()));
    PutLe16(directory, 0);  // extra
    PutLe16(directory, 0);  // comment
    PutLe16(directory, 0);  // disk
    PutLe16(directory, 0);  // internal attributes
    PutLe32(directory, 0);  // external attributes
    PutLe32(directory, static_cast<uint32_t>(offset));
    directory += name;
    offset += local.size() + data.size() + descriptor.size();
    if (offset + directory.size() >= (1ULL << 32)) {
      return Unexpected(Errorf("%s would need zip64, which is not written", out));
    }
  }
  std::string end;
  PutLe32(end, 0x06054b50);
  PutLe16(end, 0);
  PutLe16(end, 0);
  PutLe16(end, static_cast<uint32_t>(recipe.entries));
  PutLe16(end, static_cast<uint32_t>(recipe.entries));
  PutLe32(end, static_cast<uint32_t>(directory.size()));
  PutLe32(end, static_cast<uint32_t>(offset));
  PutLe16(end, 0);
  if (auto s = file->Write(directory); !s) return s;
  if (auto s = file->Write(end); !s) return s;
  return file->Close();
}

Status WriteTar(const std::string& out, const ArchiveRecipe& recipe) {
  if (auto s = CheckRecipe(recipe); !s) return s;
  auto file = OutFile::Create(out);
  if (!file) return Unexpected(file.error());
  int64_t written = 0;
  auto put = [&](std::string_view bytes) {
    written += static_cast<int64_t>(bytes.size());
    return file->Write(bytes);
  };
  for (int i = 0; i < recipe.entries; ++i) {
    std::string name = EntryName(i);
    std::string content = EntryContent(recipe, i);
    char h[512] = {};
    std::memcpy(h, name.data(), name.size());
    PutOctal(h + 100, 8, 0644);
    PutOctal(h + 108, 8, 0);
    PutOctal(h + 116, 8, 0);
    PutOctal(h + 124, 12, content.size());
    PutOctal(h + 136, 12, kUnixTime);
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum counts its own field as blanks.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    PutOctal(h + 148, 7, sum);
    if (auto s = put(std::string_view(h, sizeof h)); !s) return s;
    content.resize((content.size() + 511) / 512 * 512, '\0');
    if (auto s = put(content); !s) return s;
  }
  // Two zero blocks end the archive; tar then pads to a whole record.
  int64_t padded = (written + 1024 + 10239) / 10240 * 10240;
  if (auto s = put(std::string(static_cast<size_t>(padded - written), '\0')); !s) return s;
  return file->Close();
}

}  // namespace tools::blobgen
