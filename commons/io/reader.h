// Byte streams read in pieces.
//
// A Reader hands out the next bytes of a stream: Read fills at most buf.size() bytes and returns
// how many it put there. It returns 0 only at the end of the stream (a Read into an empty buffer
// also returns 0 and means nothing). A short count is no sign of the end: pipes, sockets and
// decoders give fewer bytes than asked whenever they like. Once a Read failed or returned 0, later
// calls may do anything but block forever. A Reader is used by one task at a time unless its
// own contract says otherwise.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "commons/utils/osutil/fd.h"

namespace commons::io {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

using ReaderPtr = std::unique_ptr<Reader>;

// Reads until `buf` is full or the stream ends; the count is short only at the end of the stream.
// On a failure the bytes read before it are in `buf`, but their count is lost with the error.
Result<size_t> ReadFull(Reader& r, std::span<char> buf);

// More than ReadAllOptions::limit bytes in a stream read whole.
inline const ErrorKind kTooLong{"too long", Code::kResourceExhausted};

struct ReadAllOptions {
  // Bytes asked for by one Read at most.
  size_t chunk = 16384;
  // A stream longer than this stops the reading with an error of kind kTooLong ("longer than
  // <limit> bytes"), so that a peer cannot fill the memory.
  size_t limit = SIZE_MAX;
};

// Reads the rest of the stream into a text; for small bodies only (replies, JSON records).
Result<std::string> ReadAll(Reader& r, ReadAllOptions options = {});

// Reads a text, held by the reader, from its start.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}

  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), text_.size() - offset_);
    std::copy_n(text_.data() + offset_, n, buf.data());
    offset_ += n;
    return n;
  }

  // Bytes not read yet.
  size_t Remaining() const { return text_.size() - offset_; }

 private:
  std::string text_;
  size_t offset_ = 0;
};

// A Reader that reads an open file from the file's own position and buffers nothing, so other
// threads can read what it has not given yet at offsets (UnreadFileSection in reader_at.h).
class FileBacked {
 public:
  virtual ~FileBacked() = default;
  virtual int FileDescriptor() const = 0;
  // What errors call the file (its path, or "").
  virtual std::string_view FileName() const = 0;
};

// Reads an open file from its current position; closes the file when destroyed.
class FileReader : public Reader, public FileBacked {
 public:
  // Opens the file for reading; the error names the path.
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  // Takes over an open descriptor.
  explicit FileReader(int fd) : fd_(fd) {}

  Result<size_t> Read(std::span<char> buf) override;
  int fd() const { return fd_.get(); }
  int FileDescriptor() const override { return fd_.get(); }
  std::string_view FileName() const override { return ""; }

 private:
  osutil::UniqueFd fd_;
};

}  // namespace commons::io
