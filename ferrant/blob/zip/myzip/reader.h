// A small reader of a zip file's central directory that, beyond the usual entry fields, gives
// where each local header sits (HeaderOffset), where the directory starts (DirectoryOffset) and
// whether an entry has a data descriptor (HasDataDescriptor). Open reads an entry's content.
//
// It finds the end record (in the last 1,024 bytes, then the last 66,560), follows the Zip64
// locator when the end record's counts or offsets are saturated, and reads the directory headers
// with their Zip64 sizes and offsets. Every count and offset read from the file is checked
// against the file's size before it is used; an end record that declares more entries than one
// per 30 bytes of the file is refused. Nothing is allocated by a size read from the file beyond
// what the file itself holds.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "commons/base/error.h"
#include "commons/io/reader.h"
#include "commons/io/reader_at.h"

namespace ferrant::blob::zip::myzip {

inline const commons::ErrorKind kFormat{"zip format", commons::Code::kInvalidArgument};
// "zip: not a valid zip file"
commons::Error ErrFormat();
// "zip: invalid comment length"
commons::Error ErrInvalidCommentLength();
// "zip: unsupported compression algorithm"
commons::Error ErrAlgorithm();
// "zip: checksum error"
commons::Error ErrChecksum();

// Random access to the bytes of a file.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Fills all of `buf` from `offset`; reading past the end is an error.
  virtual commons::Status ReadAt(std::span<char> buf, int64_t offset) const = 0;
};

// Whole reads over positional reads that may come short, such as a section of an open file
// (not owned).
class FullReaderAt : public ReaderAt {
 public:
  explicit FullReaderAt(const commons::io::ReaderAt& r) : r_(r) {}
  commons::Status ReadAt(std::span<char> buf, int64_t offset) const override;

 private:
  const commons::io::ReaderAt& r_;
};

struct File {
  std::string Name;
  uint16_t CreatorVersion = 0;
  uint16_t ReaderVersion = 0;
  uint16_t Flags = 0;
  uint16_t Method = 0;
  uint32_t CRC32 = 0;
  // The 32-bit fields as the directory header holds them, and the sizes with Zip64 applied.
  uint32_t CompressedSize = 0;
  uint32_t UncompressedSize = 0;
  uint64_t CompressedSize64 = 0;
  uint64_t UncompressedSize64 = 0;
  // Where the local header starts, Zip64 applied; not yet checked against the file size.
  int64_t headerOffset = 0;

  int64_t HeaderOffset() const { return headerOffset; }
  bool HasDataDescriptor() const { return (Flags & 0x8) != 0; }
};

class Reader {
 public:
  // Reads the directory of the `size` bytes that `r` gives; `r` must outlive the Reader.
  static commons::Result<std::unique_ptr<Reader>> New(const ReaderAt& r, int64_t size);

  const std::vector<File>& Files() const { return files_; }
  int64_t DirectoryOffset() const { return directoryOffset_; }
  const std::string& Comment() const { return comment_; }

  // The content of `f` (one of Files()), stored (method 0) or deflated (method 8); any other
  // method gives ErrAlgorithm, a local header that is missing or lies outside the file ErrFormat.
  // The stream checks what it gives against the directory: more bytes than the uncompressed size
  // fail with ErrFormat, fewer with an unexpected end; at the end, a CRC-32 that differs from
  // the data descriptor's (when the entry has one) or the directory's (when that is not 0) fails
  // with ErrChecksum. Bytes already handed out are not taken back, so a caller that needs sound
  // content reads to the end before it trusts any. The stream reads through the ReaderAt given
  // to New and must not outlive it; one stream is used by one task at a time.
  commons::Result<commons::io::ReaderPtr> Open(const File& f) const;

 private:
  Reader(const ReaderAt& r, int64_t size) : r_(&r), size_(size) {}
  const ReaderAt* r_;
  int64_t size_;
  std::vector<File> files_;
  int64_t directoryOffset_ = 0;
  std::string comment_;
};

}  // namespace ferrant::blob::zip::myzip
