#include "ferrant/blob/zip/myzip/reader.h"

#include <algorithm>
#include <array>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"

namespace ferrant::blob::zip::myzip {
namespace {

constexpr uint32_t kDirectoryEndSignature = 0x06054b50;
constexpr uint32_t kDirectory64LocatorSignature = 0x07064b50;
constexpr uint32_t kDirectory64EndSignature = 0x06064b50;
constexpr uint32_t kDirectoryHeaderSignature = 0x02014b50;
constexpr int64_t kDirectoryEndLen = 22;
constexpr int64_t kDirectory64LocatorLen = 20;
constexpr int64_t kDirectory64EndLen = 56;
constexpr int64_t kDirectoryHeaderLen = 46;
constexpr int64_t kMinLocalEntryLen = 30;
constexpr uint16_t kZip64ExtraId = 0x0001;

uint16_t Le16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8);
}
uint32_t Le32(const char* p) {
  return static_cast<uint32_t>(Le16(p)) | static_cast<uint32_t>(Le16(p + 2)) << 16;
}
uint64_t Le64(const char* p) {
  return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

// Whether [offset, offset + length) lies inside a file of `size` bytes.
bool InFile(int64_t offset, int64_t length, int64_t size) {
  int64_t end = 0;
  return offset >= 0 && length >= 0 && !__builtin_add_overflow(offset, length, &end) && end <= size;
}

struct DirectoryEnd {
  uint64_t directoryRecords = 0;
  uint64_t directorySize = 0;
  uint64_t directoryOffset = 0;
  int64_t offset = 0;  // of the end record itself
  std::string comment;
};

commons::Result<DirectoryEnd> ReadDirectoryEnd(const ReaderAt& r, int64_t size) {
  std::vector<char> buf;
  int64_t found = -1;
  int64_t blockLen = 0;
  for (int64_t want : {int64_t{1024}, int64_t{65 * 1024}}) {
    blockLen = std::min(want, size);
    buf.resize(static_cast<size_t>(blockLen));
    if (auto s = r.ReadAt(buf, size - blockLen); !s) return commons::Unexpected(s.error());
    for (int64_t p = blockLen - kDirectoryEndLen; p >= 0; --p) {
      if (Le32(buf.data() + p) != kDirectoryEndSignature) continue;
      // A signature counts only where the comment its record declares fits after it.
      int64_t commentLen = Le16(buf.data() + p + kDirectoryEndLen - 2);
      if (p + kDirectoryEndLen + commentLen <= blockLen) {
        found = p;
        break;
      }
    }
    if (found >= 0 || blockLen == size) break;
  }
  if (found < 0) return commons::Unexpected(ErrFormat());
  const char* rec = buf.data() + found;
  DirectoryEnd end;
  end.directoryRecords = Le16(rec + 10);
  end.directorySize = Le32(rec + 12);
  end.directoryOffset = Le32(rec + 16);
  int64_t commentLen = Le16(rec + 20);
  if (found + kDirectoryEndLen + commentLen > blockLen) {
    return commons::Unexpected(ErrInvalidCommentLength());
  }
  end.comment.assign(rec + kDirectoryEndLen, static_cast<size_t>(commentLen));
  end.offset = size - blockLen + found;
  return end;
}

// Replaces the saturated values of the end record with those of the Zip64 end record, when the
// file has a locator for one.
commons::Status ReadDirectory64End(const ReaderAt& r, int64_t size, DirectoryEnd& end) {
  int64_t locatorOffset = end.offset - kDirectory64LocatorLen;
  if (locatorOffset < 0) return {};
  std::array<char, kDirectory64LocatorLen> locator;
  if (auto s = r.ReadAt(locator, locatorOffset); !s) return commons::Unexpected(s.error());
  if (Le32(locator.data()) != kDirectory64LocatorSignature) return {};
  uint64_t recordOffset = Le64(locator.data() + 8);
  if (recordOffset > static_cast<uint64_t>(INT64_MAX) ||
      !InFile(static_cast<int64_t>(recordOffset), kDirectory64EndLen, size)) {
    return commons::Unexpected(ErrFormat());
  }
  std::array<char, kDirectory64EndLen> record;
  if (auto s = r.ReadAt(record, static_cast<int64_t>(recordOffset)); !s) {
    return commons::Unexpected(s.error());
  }
  if (Le32(record.data()) != kDirectory64EndSignature) return commons::Unexpected(ErrFormat());
  end.directoryRecords = Le64(record.data() + 32);
  end.directorySize = Le64(record.data() + 40);
  end.directoryOffset = Le64(record.data() + 48);
  return {};
}

// Applies the Zip64 extra field to the saturated fields of a directory header.
commons::Status ReadZip64Extra(std::span<const char> extra, File& f) {
  bool needUncompressed = f.UncompressedSize == UINT32_MAX;
  bool needCompressed = f.CompressedSize == UINT32_MAX;
  bool needOffset = static_cast<uint64_t>(f.headerOffset) == UINT32_MAX;
  while (extra.size() >= 4) {
    uint16_t id = Le16(extra.data());
    size_t len = Le16(extra.data() + 2);
    extra = extra.subspan(4);
    if (len > extra.size()) return commons::Unexpected(ErrFormat());
    auto field = extra.first(len);
    extra = extra.subspan(len);
    if (id != kZip64ExtraId) continue;
    auto take = [&field](uint64_t& out) -> bool {
      if (field.size() < 8) return false;
      out = Le64(field.data());
      field = field.subspan(8);
      return true;
    };
    uint64_t value = 0;
    if (needUncompressed) {
      if (!take(value)) return commons::Unexpected(ErrFormat());
      f.UncompressedSize64 = value;
    }
    if (needCompressed) {
      if (!take(value)) return commons::Unexpected(ErrFormat());
      f.CompressedSize64 = value;
    }
    if (needOffset) {
      if (!take(value)) return commons::Unexpected(ErrFormat());
      if (value > static_cast<uint64_t>(INT64_MAX)) return commons::Unexpected(ErrFormat());
      f.headerOffset = static_cast<int64_t>(value);
    }
  }
  return {};
}

}  // namespace

commons::Error ErrFormat() { return commons::Error(kFormat, "zip: not a valid zip file"); }

commons::Error ErrInvalidCommentLength() {
  return commons::Error(kFormat, "zip: invalid comment length");
}

commons::Status FdReaderAt::ReadAt(std::span<char> buf, int64_t offset) const {
  size_t done = 0;
  while (done < buf.size()) {
    auto n =
        commons::io::ReadSomeAt(fd_, buf.subspan(done), offset + static_cast<int64_t>(done), "");
    if (!n) return commons::Unexpected(n.error());
    if (*n == 0) return commons::Unexpected(commons::Errorf(commons::kinds::kOutOfRange, "EOF"));
    done += *n;
  }
  return {};
}

commons::Result<std::unique_ptr<Reader>> Reader::New(const ReaderAt& r, int64_t size) {
  if (size < kDirectoryEndLen) return commons::Unexpected(ErrFormat());
  auto end = ReadDirectoryEnd(r, size);
  if (!end) return commons::Unexpected(end.error());
  if (end->directoryRecords == UINT16_MAX || end->directorySize == UINT32_MAX ||
      end->directoryOffset == UINT32_MAX) {
    if (auto s = ReadDirectory64End(r, size, *end); !s) return commons::Unexpected(s.error());
  }
  // Every entry has a local header of at least 30 bytes, so a larger count cannot be true; it
  // also bounds what the entry list may grow to.
  if (end->directoryOffset > static_cast<uint64_t>(size) ||
      end->directoryRecords > static_cast<uint64_t>(size / kMinLocalEntryLen)) {
    return commons::Unexpected(ErrFormat());
  }

  std::unique_ptr<Reader> reader(new Reader());
  reader->directoryOffset_ = static_cast<int64_t>(end->directoryOffset);
  reader->comment_ = std::move(end->comment);
  int64_t offset = reader->directoryOffset_;
  std::array<char, kDirectoryHeaderLen> header;
  for (uint64_t i = 0; i < end->directoryRecords; ++i) {
    if (!InFile(offset, kDirectoryHeaderLen, size)) return commons::Unexpected(ErrFormat());
    if (auto s = r.ReadAt(header, offset); !s) return commons::Unexpected(s.error());
    if (Le32(header.data()) != kDirectoryHeaderSignature) return commons::Unexpected(ErrFormat());
    File f;
    f.CreatorVersion = Le16(header.data() + 4);
    f.ReaderVersion = Le16(header.data() + 6);
    f.Flags = Le16(header.data() + 8);
    f.Method = Le16(header.data() + 10);
    f.CRC32 = Le32(header.data() + 16);
    f.CompressedSize = Le32(header.data() + 20);
    f.UncompressedSize = Le32(header.data() + 24);
    f.CompressedSize64 = f.CompressedSize;
    f.UncompressedSize64 = f.UncompressedSize;
    int64_t nameLen = Le16(header.data() + 28);
    int64_t extraLen = Le16(header.data() + 30);
    int64_t commentLen = Le16(header.data() + 32);
    f.headerOffset = Le32(header.data() + 42);
    int64_t variable = nameLen + extraLen + commentLen;
    // Name and extra field are read only once they are known to lie inside the file.
    if (!InFile(offset + kDirectoryHeaderLen, variable, size)) {
      return commons::Unexpected(ErrFormat());
    }
    std::vector<char> names(static_cast<size_t>(nameLen + extraLen));
    if (auto s = r.ReadAt(names, offset + kDirectoryHeaderLen); !s) {
      return commons::Unexpected(s.error());
    }
    f.Name.assign(names.data(), static_cast<size_t>(nameLen));
    if (auto s = ReadZip64Extra(std::span<const char>(names).subspan(nameLen), f); !s) {
      return commons::Unexpected(s.error());
    }
    reader->files_.push_back(std::move(f));
    offset += kDirectoryHeaderLen + variable;
  }
  return reader;
}

}  // namespace ferrant::blob::zip::myzip
