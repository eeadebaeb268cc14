#include "commons/io/reader_at.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "commons/io/fd_io.h"

namespace commons::io {

Result<size_t> FileSection::ReadAt(std::span<char> buf, int64_t offset) const {
  if (offset < 0 || offset >= size_ || buf.empty()) return size_t{0};
  const auto n =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - offset));
  return ReadSomeAt(fd_, buf.first(n), start_ + offset, name_);
}

std::optional<FileSection> UnreadFileSection(Reader& r) {
  auto* file = dynamic_cast<FileBacked*>(&r);
  if (file == nullptr || file->FileDescriptor() < 0) return std::nullopt;
  const int fd = file->FileDescriptor();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) return std::nullopt;
  const int64_t size = std::max<int64_t>(st.st_size - start, 0);
  return FileSection(fd, start, size, std::string(file->FileName()));
}

Result<size_t> SectionReader::Read(std::span<char> buf) {
  if (buf.empty() || offset_ >= end_) return size_t{0};
  const auto want =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end_ - offset_));
  auto n = source_.ReadAt(buf.first(want), offset_);
  if (!n) return Unexpected(n.error());
  offset_ += static_cast<int64_t>(*n);
  return *n;
}

}  // namespace commons::io
