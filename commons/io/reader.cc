#include "commons/io/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "commons/base/format.h"

namespace commons::io {

Result<size_t> ReadFull(Reader& r, std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    auto n = r.Read(buf.subspan(filled));
    if (!n) return Unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    const ErrorKind& kind = err == ENOENT ? kinds::kNotFound : kinds::kInternal;
    return Unexpected(Errorf(kind, "open %s: %s", path, std::generic_category().message(err)));
  }
  return std::make_unique<FileReader>(fd);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    int err = errno;
    if (err == EINTR) continue;
    return Unexpected(Errorf(kinds::kInternal, "read: %s", std::generic_category().message(err)));
  }
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace commons::io
