#include "ferrant/utils/posix_io.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "commons/base/format.h"

namespace ferrant::utils {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

commons::Error SysError(std::string_view op, std::string_view path, int err) {
  const auto& kind = err == ENOENT ? commons::kinds::kNotFound : commons::kinds::kInternal;
  return commons::Errorf(kind, "%s %s: %s", op, path, ErrnoText(err));
}

commons::Status WriteAll(int fd, const char* data, size_t size, std::string_view path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return commons::Unexpected(SysError("write", path, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

commons::Result<size_t> ReadSome(int fd, char* buf, size_t size, std::string_view path) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return commons::Unexpected(SysError("read", path, errno));
  }
}

}  // namespace ferrant::utils
