#include "commons/utils/osutil/fd.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "commons/base/format.h"

namespace commons::osutil {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

const ErrorKind& ErrnoKind(int err) {
  switch (err) {
    case ENOENT:
      return kinds::kNotFound;
    case EACCES:
    case EPERM:
      return kinds::kPermissionDenied;
    case EEXIST:
      return kinds::kAlreadyExists;
    default:
      return kinds::kUnknown;
  }
}

Error SysError(std::string_view op, std::string_view path, int err) {
  if (path.empty()) return Error(ErrnoKind(err), Sprintf("%s: %s", op, ErrnoText(err)));
  return Error(ErrnoKind(err), Sprintf("%s %s: %s", op, path, ErrnoText(err)));
}

void UniqueFd::reset(int fd) {
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close(std::string_view name) {
  if (fd_ < 0) return {};
  // EINTR: the descriptor is released all the same and nothing says the data was lost.
  if (::close(release()) != 0 && errno != EINTR) {
    return Unexpected(SysError("close", name, errno));
  }
  return {};
}

}  // namespace commons::osutil
