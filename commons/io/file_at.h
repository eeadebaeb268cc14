// Positional writes, and one open file that is read and written at offsets, for work files that
// several tasks fill and read piece by piece.
//
//   auto file = PositionalFile::Open(path, O_RDWR | O_CREAT, 0644);
//   (*file)->WriteAt(bytes, index * kPieceSize);
//   (*file)->ReadAt(buffer, index * kPieceSize);
//
// Thread safety: ReadAt and WriteAt may run from several threads at once (pread and pwrite leave
// the descriptor's position alone); what two overlapping writes leave behind is the system's
// business.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "commons/base/error.h"
#include "commons/io/reader_at.h"
#include "commons/utils/osutil/fd.h"

namespace commons::io {

// Bytes written at offsets.
class WriterAt {
 public:
  virtual ~WriterAt() = default;
  // Writes all of `data` at `offset`; an error when any of it could not be written.
  virtual Status WriteAt(std::span<const char> data, int64_t offset) = 0;
};

class PositionalFile final : public ReaderAt, public WriterAt {
 public:
  // Opens (creates, with `flags` and `mode` as open(2) takes them) the file at `path`; errors name
  // the path ("open <path>: ...").
  static Result<std::unique_ptr<PositionalFile>> Open(const std::string& path, int flags,
                                                      mode_t mode = 0644);
  PositionalFile(osutil::UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const override;
  Status WriteAt(std::span<const char> data, int64_t offset) override;
  // Reads until `buf` is full or the file ends: fewer bytes only at the end.
  Result<size_t> ReadFullAt(std::span<char> buf, int64_t offset) const;

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

 private:
  osutil::UniqueFd fd_;
  std::string name_;
};

}  // namespace commons::io
