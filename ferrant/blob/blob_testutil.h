// Test helpers of ferrant: pseudo-random bytes, SHA-256 in hex, whole files read and written,
// folder listings; and for the part calculators: readers that deliver a text in small pieces or
// fail, a logger that keeps its lines, and builders of zip and tar fixtures from bytes.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "commons/base/error.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/io/reader.h"
#include "commons/log/logger.h"
#include "ferrant/blob/parts.h"
#include "ferrant/blob/zip/myzip/reader.h"

namespace ferrant::blob::testing {

// Delivers a text in reads of at most `step` bytes (the sizes cycle through `steps` when given),
// then, when `failure` is set, fails with it instead of ending.
class ChunkedReader : public commons::io::Reader {
 public:
  ChunkedReader(std::string text, size_t step) : text_(std::move(text)), steps_{step} {}
  ChunkedReader(std::string text, std::vector<size_t> steps)
      : text_(std::move(text)), steps_(std::move(steps)) {}
  void FailAtEnd(commons::Error err) { failure_ = std::move(err); }

  commons::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (offset_ == text_.size()) {
      if (failure_) return commons::Unexpected(*failure_);
      return 0;
    }
    size_t step = std::max<size_t>(1, steps_[next_++ % steps_.size()]);
    size_t n = std::min({buf.size(), step, text_.size() - offset_});
    std::memcpy(buf.data(), text_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string text_;
  std::vector<size_t> steps_;
  size_t next_ = 0;
  size_t offset_ = 0;
  std::optional<commons::Error> failure_;
};

// Keeps every line it is given, with its level.
class CapturingLogger : public commons::log::Logger {
 public:
  struct Line {
    commons::log::Level level;
    std::string text;
  };

  bool IsTraceEnabled() const override { return true; }
  bool IsDebugEnabled() const override { return true; }
  bool IsErrorEnabled() const override { return true; }
  bool IsFatalEnabled() const override { return true; }
  bool IsInfoEnabled() const override { return true; }
  bool IsPanicEnabled() const override { return true; }
  bool IsWarningEnabled() const override { return true; }

  void Log(commons::log::Level level, const commons::Context&, const commons::LocatedFormat& format,
           std::span<const commons::FormatArg> args) override {
    std::string text;
    commons::AppendFormatted(text, format.text, args);
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::move(text)});
  }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

inline std::string Sha(std::string_view bytes) {
  return commons::crypto::primitives::Sha256Hex(bytes);
}

// The same bytes for the same seed; other seeds give unrelated bytes, so a misplaced range shows.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file with `bytes`, making the folders on the way.
inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names in a folder, sorted; none when it cannot be read.
inline std::vector<std::string> ListFolder(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every part's checksum is the SHA-256 of the bytes of its range.
inline bool ChecksumsMatchRanges(const Parts& parts, std::string_view blob) {
  for (const auto& p : parts.PartsList) {
    if (p->Start < 0 || p->End < p->Start || p->End > static_cast<int64_t>(blob.size())) {
      return false;
    }
    auto range = blob.substr(static_cast<size_t>(p->Start), static_cast<size_t>(p->End - p->Start));
    if (Sha(range) != p->Checksum) return false;
  }
  return true;
}

inline std::vector<std::pair<int64_t, int64_t>> Ranges(const Parts& parts) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& p : parts.PartsList) out.emplace_back(p->Start, p->End);
  return out;
}

inline void PutLe16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

inline void PutLe32(std::string& out, uint32_t v) {
  PutLe16(out, v & 0xffff);
  PutLe16(out, v >> 16);
}

inline void PutLe64(std::string& out, uint64_t v) {
  PutLe32(out, static_cast<uint32_t>(v));
  PutLe32(out, static_cast<uint32_t>(v >> 32));
}

// Raw deflate (no zlib or gzip wrapper), as zip entries hold it.
inline std::string Deflate(std::string_view data, int level = Z_DEFAULT_COMPRESSION) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline uint32_t Crc32(std::string_view data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// One zip entry as it is written: local header, name, extra, data and an optional descriptor.
struct ZipEntry {
  std::string name;
  std::string content;      // uncompressed
  uint16_t method = 0;      // 0 stored, 8 deflate
  bool descriptor = false;  // flag bit 3 with sizes after the data
  bool descriptorSignature = true;
  std::string extra;
  std::optional<std::string> data;  // the stored bytes; default: content, deflated for method 8

  std::string Data() const {
    if (data) return *data;
    return method == 8 ? Deflate(content) : content;
  }
};

inline ZipEntry StoredEntry(std::string name, std::string content) {
  ZipEntry e;
  e.name = std::move(name);
  e.content = std::move(content);
  return e;
}

// Deflated, with its sizes in a data descriptor after the data.
inline ZipEntry DeflatedEntry(std::string name, std::string content, bool signature = true) {
  ZipEntry e = StoredEntry(std::move(name), std::move(content));
  e.method = 8;
  e.descriptor = true;
  e.descriptorSignature = signature;
  return e;
}

inline std::string LocalEntry(const ZipEntry& e) {
  std::string d = e.Data();
  std::string out;
  PutLe32(out, 0x04034b50);
  PutLe16(out, 20);
  PutLe16(out, e.descriptor ? 8 : 0);
  PutLe16(out, e.method);
  PutLe32(out, 0);  // time and date
  uint32_t crc = Crc32(e.content);
  PutLe32(out, e.descriptor ? 0 : crc);
  PutLe32(out, e.descriptor ? 0 : static_cast<uint32_t>(d.size()));
  PutLe32(out, e.descriptor ? 0 : static_cast<uint32_t>(e.content.size()));
  PutLe16(out, static_cast<uint32_t>(e.name.size()));
  PutLe16(out, static_cast<uint32_t>(e.extra.size()));
  out += e.name;
  out += e.extra;
  out += d;
  if (e.descriptor) {
    if (e.descriptorSignature) PutLe32(out, 0x08074b50);
    PutLe32(out, crc);
    PutLe32(out, static_cast<uint32_t>(d.size()));
    PutLe32(out, static_cast<uint32_t>(e.content.size()));
  }
  return out;
}

inline std::string DirectoryHeader(const ZipEntry& e, uint32_t localOffset) {
  std::string d = e.Data();
  std::string out;
  PutLe32(out, 0x02014b50);
  PutLe16(out, 20);
  PutLe16(out, 20);
  PutLe16(out, e.descriptor ? 8 : 0);
  PutLe16(out, e.method);
  PutLe32(out, 0);
  PutLe32(out, Crc32(e.content));
  PutLe32(out, static_cast<uint32_t>(d.size()));
  PutLe32(out, static_cast<uint32_t>(e.content.size()));
  PutLe16(out, static_cast<uint32_t>(e.name.size()));
  PutLe16(out, 0);  // extra
  PutLe16(out, 0);  // comment
  PutLe16(out, 0);  // disk
  PutLe16(out, 0);  // internal attributes
  PutLe32(out, 0);  // external attributes
  PutLe32(out, localOffset);
  out += e.name;
  return out;
}

inline std::string EndRecord(uint16_t entries, uint32_t directorySize, uint32_t directoryOffset,
                             std::string_view comment = {}) {
  std::string out;
  PutLe32(out, 0x06054b50);
  PutLe16(out, 0);
  PutLe16(out, 0);
  PutLe16(out, entries);
  PutLe16(out, entries);
  PutLe32(out, directorySize);
  PutLe32(out, directoryOffset);
  PutLe16(out, static_cast<uint32_t>(comment.size()));
  out += comment;
  return out;
}

// A whole archive: the entries, their central directory and the end record.
inline std::string ZipArchive(const std::vector<ZipEntry>& entries, std::string_view comment = {}) {
  std::string out;
  std::vector<uint32_t> offsets;
  for (const auto& e : entries) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    out += LocalEntry(e);
  }
  auto directoryOffset = static_cast<uint32_t>(out.size());
  for (size_t i = 0; i < entries.size(); ++i) out += DirectoryHeader(entries[i], offsets[i]);
  auto directorySize = static_cast<uint32_t>(out.size()) - directoryOffset;
  out += EndRecord(static_cast<uint16_t>(entries.size()), directorySize, directoryOffset, comment);
  return out;
}

// A ustar header block; `magic` of 8 bytes ("ustar\0" "00" by default, all NUL for none).
inline std::string TarHeader(std::string_view name, uint64_t size, char type = '0',
                             std::string_view magic = std::string_view("ustar\0"
                                                                       "00",
                                                                       8)) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(h.data() + 100, "0000644", 7);
  std::memcpy(h.data() + 108, "0000000", 7);
  std::memcpy(h.data() + 116, "0000000", 7);
  char field[32];
  int n = std::snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
  std::memcpy(h.data() + 124, field, std::min<size_t>(static_cast<size_t>(n), 12));
  std::memcpy(h.data() + 136, "00000000000", 11);
  h[156] = type;
  std::memcpy(h.data() + 257, magic.data(), std::min<size_t>(magic.size(), 8));
  // Header checksum: the byte sum with the checksum field taken as blanks.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(field, sizeof field, "%06o", sum);
  std::memcpy(h.data() + 148, field, 6);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

// An entry: header and content padded to whole blocks.
inline std::string TarEntry(std::string_view name, std::string_view content, char type = '0') {
  std::string out = TarHeader(name, content.size(), type);
  out += content;
  out.append((512 - content.size() % 512) % 512, '\0');
  return out;
}

// Random access to the bytes of a text; reading past its end fails.
class StringReaderAt : public zip::myzip::ReaderAt {
 public:
  explicit StringReaderAt(std::string s) : s_(std::move(s)) {}
  commons::Status ReadAt(std::span<char> buf, int64_t offset) const override {
    if (offset < 0 || offset + static_cast<int64_t>(buf.size()) > static_cast<int64_t>(s_.size())) {
      return commons::Unexpected(commons::Errorf("EOF"));
    }
    std::copy_n(s_.data() + offset, buf.size(), buf.data());
    return {};
  }
  int64_t size() const { return static_cast<int64_t>(s_.size()); }

 private:
  std::string s_;
};

}  // namespace ferrant::blob::testing
