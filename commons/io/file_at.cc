#include "commons/io/file_at.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "commons/io/fd_io.h"

namespace commons::io {

Result<std::unique_ptr<PositionalFile>> PositionalFile::Open(const std::string& path, int flags,
                                                             mode_t mode) {
  osutil::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) return Unexpected(osutil::SysError("open", path, errno));
  return std::make_unique<PositionalFile>(std::move(fd), path);
}

Result<size_t> PositionalFile::ReadAt(std::span<char> buf, int64_t offset) const {
  return ReadSomeAt(fd_.get(), buf, offset, name_);
}

Result<size_t> PositionalFile::ReadFullAt(std::span<char> buf, int64_t offset) const {
  return io::ReadFullAt(fd_.get(), buf, offset, name_);
}

Status PositionalFile::WriteAt(std::span<const char> data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_.get(), data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(osutil::SysError("write", name_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace commons::io
