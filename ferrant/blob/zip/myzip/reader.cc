#include "ferrant/blob/zip/myzip/reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>

#include "commons/base/format.h"
#include "ferrant/blob/stream.h"
#include "ferrant/blob/zip/little_endian.h"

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
constexpr uint32_t kFileHeaderSignature = 0x04034b50;
constexpr int64_t kFileHeaderLen = 30;
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr uint16_t kStore = 0;
constexpr uint16_t kDeflate = 8;
constexpr size_t kInflateInputSize = 32 * 1024;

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

// The bytes [offset, offset + length) of the file, front to back.
class sectionReader final : public commons::io::Reader {
 public:
  sectionReader(const ReaderAt& r, int64_t offset, int64_t length)
      : r_(r), offset_(offset), end_(offset + length) {}

  commons::Result<size_t> Read(std::span<char> buf) override {
    auto n =
        static_cast<size_t>(std::min<int64_t>(end_ - offset_, static_cast<int64_t>(buf.size())));
    if (n == 0) return 0;
    if (auto s = r_.ReadAt(buf.first(n), offset_); !s) return commons::Unexpected(s.error());
    offset_ += static_cast<int64_t>(n);
    return n;
  }

 private:
  const ReaderAt& r_;
  int64_t offset_;
  const int64_t end_;
};

// Raw deflate data decoded as it is read; bytes after the final block are ignored.
class inflateReader final : public commons::io::Reader {
 public:
  explicit inflateReader(commons::io::ReaderPtr source)
      : source_(std::move(source)), in_(kInflateInputSize) {
    ready_ = inflateInit2(&zs_, -MAX_WBITS) == Z_OK;
  }
  ~inflateReader() override {
    if (ready_) inflateEnd(&zs_);
  }

  commons::Result<size_t> Read(std::span<char> buf) override {
    if (!ready_) return commons::Unexpected(commons::Errorf("zip: inflate: out of memory"));
    if (ended_ || buf.empty()) return 0;
    zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), UINT32_MAX));
    const uInt room = zs_.avail_out;
    while (zs_.avail_out == room) {
      if (zs_.avail_in == 0) {
        auto n = source_->Read(in_);
        if (!n) return commons::Unexpected(n.error());
        // The deflate data ends before its final block.
        if (*n == 0) return commons::Unexpected(blob::UnexpectedEOFError());
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(*n);
      }
      int ret = inflate(&zs_, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return commons::Unexpected(commons::Errorf(kFormat, "zip: corrupt deflate data: %s",
                                                   zs_.msg != nullptr ? zs_.msg : "error"));
      }
    }
    return room - zs_.avail_out;
  }

 private:
  commons::io::ReaderPtr source_;
  std::vector<char> in_;
  z_stream zs_{};
  bool ready_ = false;
  bool ended_ = false;
};

// An entry's content with its size and CRC-32 checked once the end is reached.
class checksumReader final : public commons::io::Reader {
 public:
  // `descriptorOffset`: where the entry's data descriptor starts, when it has one.
  checksumReader(commons::io::ReaderPtr source, const File& f, const ReaderAt& r, int64_t size,
                 std::optional<int64_t> descriptorOffset)
      : source_(std::move(source)),
        size_(f.UncompressedSize64),
        crc32_(f.CRC32),
        r_(r),
        fileSize_(size),
        descriptorOffset_(descriptorOffset) {}

  commons::Result<size_t> Read(std::span<char> buf) override {
    if (failure_) return commons::Unexpected(*failure_);
    if (ended_ || buf.empty()) return 0;
    auto n = source_->Read(buf);
    if (!n) return fail(n.error());
    crc_ = static_cast<uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(buf.data()), *n));
    nread_ += *n;
    if (nread_ > size_) return fail(ErrFormat());
    if (*n > 0) return *n;
    if (nread_ != size_) return fail(blob::UnexpectedEOFError());
    if (descriptorOffset_) {
      auto descriptorCrc = readDescriptorCrc(*descriptorOffset_);
      if (!descriptorCrc) return fail(descriptorCrc.error());
      if (*descriptorCrc != crc32_ || crc_ != crc32_) return fail(ErrChecksum());
    } else if (crc32_ != 0 && crc_ != crc32_) {
      // A directory CRC of 0 may mean "not recorded"; the content of an empty entry has it too.
      return fail(ErrChecksum());
    }
    ended_ = true;
    return 0;
  }

 private:
  commons::Result<size_t> fail(commons::Error err) {
    failure_ = err;
    return commons::Unexpected(std::move(err));
  }

  // The descriptor's CRC-32; its signature is optional.
  commons::Result<uint32_t> readDescriptorCrc(int64_t offset) const {
    std::array<char, 8> buf;
    if (!InFile(offset, static_cast<int64_t>(buf.size()), fileSize_)) {
      return commons::Unexpected(blob::UnexpectedEOFError());
    }
    if (auto s = r_.ReadAt(buf, offset); !s) return commons::Unexpected(s.error());
    return Le32(buf.data()) == kDataDescriptorSignature ? Le32(buf.data() + 4) : Le32(buf.data());
  }

  commons::io::ReaderPtr source_;
  const uint64_t size_;
  const uint32_t crc32_;
  const ReaderAt& r_;
  const int64_t fileSize_;
  const std::optional<int64_t> descriptorOffset_;
  uint64_t nread_ = 0;
  uint32_t crc_ = 0;
  bool ended_ = false;
  std::optional<commons::Error> failure_;
};

}  // namespace

commons::Error ErrFormat() { return commons::Error(kFormat, "zip: not a valid zip file"); }

commons::Error ErrInvalidCommentLength() {
  return commons::Error(kFormat, "zip: invalid comment length");
}

commons::Error ErrAlgorithm() {
  return commons::Error(kFormat, "zip: unsupported compression algorithm");
}

commons::Error ErrChecksum() { return commons::Error(kFormat, "zip: checksum error"); }

commons::Status FullReaderAt::ReadAt(std::span<char> buf, int64_t offset) const {
  while (!buf.empty()) {
    auto n = r_.ReadAt(buf, offset);
    if (!n) return commons::Unexpected(n.error());
    if (*n == 0) return commons::Unexpected(commons::Errorf(commons::kinds::kOutOfRange, "EOF"));
    buf = buf.subspan(*n);
    offset += static_cast<int64_t>(*n);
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

  std::unique_ptr<Reader> reader(new Reader(r, size));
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

commons::Result<commons::io::ReaderPtr> Reader::Open(const File& f) const {
  if (f.Method != kStore && f.Method != kDeflate) return commons::Unexpected(ErrAlgorithm());
  std::array<char, kFileHeaderLen> header;
  if (!InFile(f.HeaderOffset(), kFileHeaderLen, size_)) return commons::Unexpected(ErrFormat());
  if (auto s = r_->ReadAt(header, f.HeaderOffset()); !s) return commons::Unexpected(s.error());
  if (Le32(header.data()) != kFileHeaderSignature) return commons::Unexpected(ErrFormat());
  const int64_t bodyOffset =
      f.HeaderOffset() + kFileHeaderLen + Le16(header.data() + 26) + Le16(header.data() + 28);
  if (f.CompressedSize64 > static_cast<uint64_t>(size_) ||
      !InFile(bodyOffset, static_cast<int64_t>(f.CompressedSize64), size_)) {
    return commons::Unexpected(ErrFormat());
  }
  const auto compressed = static_cast<int64_t>(f.CompressedSize64);
  commons::io::ReaderPtr body = std::make_unique<sectionReader>(*r_, bodyOffset, compressed);
  if (f.Method == kDeflate) body = std::make_unique<inflateReader>(std::move(body));
  std::optional<int64_t> descriptor;
  if (f.HasDataDescriptor()) descriptor = bodyOffset + compressed;
  return std::make_unique<checksumReader>(std::move(body), f, *r_, size_, descriptor);
}

}  // namespace ferrant::blob::zip::myzip
