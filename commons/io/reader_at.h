// Positional reads of a stream's bytes, for work that splits one file among several threads.
//
// A Reader over an open file may also implement FileBacked (reader.h); UnreadFileSection then
// gives the bytes that the Reader has not handed out yet as a FileSection, which any number of
// threads may read at offsets while the Reader itself goes on. The file must not change meanwhile
// (blob files do not).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "commons/io/reader.h"

namespace commons::io {

// Bytes read at offsets; safe from several threads at once.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads at most buf.size() bytes at `offset`; 0 only at or past the end.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const = 0;
};

// A stretch of an open regular file: `Size()` bytes from `start`. Does not own the descriptor.
class FileSection : public ReaderAt {
 public:
  FileSection(int fd, int64_t start, int64_t size, std::string name)
      : fd_(fd), start_(start), size_(size), name_(std::move(name)) {}

  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const override;
  int64_t Size() const { return size_; }

 private:
  int fd_;
  int64_t start_;
  int64_t size_;
  std::string name_;
};

// The bytes `r` would still give, as a section of its file: none when `r` is not FileBacked or
// its file is not a regular file whose position and size can be read.
std::optional<FileSection> UnreadFileSection(Reader& r);

// Reads [offset, end) of a ReaderAt front to back; end may be cut by the ReaderAt's own end.
class SectionReader : public Reader {
 public:
  SectionReader(const ReaderAt& source, int64_t offset, int64_t end)
      : source_(source), offset_(offset), end_(end) {}

  Result<size_t> Read(std::span<char> buf) override;
  // Goes on with [offset, end) instead.
  void Reset(int64_t offset, int64_t end) {
    offset_ = offset;
    end_ = end;
  }

 private:
  const ReaderAt& source_;
  int64_t offset_;
  int64_t end_;
};

}  // namespace commons::io
