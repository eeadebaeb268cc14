#include "commons/io/fd_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "commons/utils/osutil/fd.h"

namespace commons::io {

using osutil::SysError;

namespace {

// Calls `put` (write or send, named `op` in errors) until every byte went out.
template <class Put>
Status PutAll(std::string_view op, Put put, std::string_view data, std::string_view name,
              size_t* written) {
  size_t done = 0;
  Status status;
  while (done < data.size()) {
    const ssize_t n = put(data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = Unexpected(SysError(op, name, errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return status;
}

}  // namespace

Status WriteAll(int fd, std::string_view data, std::string_view name, size_t* written) {
  return PutAll(
      "write", [fd](const char* p, size_t n) { return ::write(fd, p, n); }, data, name, written);
}

Status WriteAllv(int fd, std::span<const std::string_view> parts, std::string_view name) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (std::string_view part : parts) {
    if (!part.empty()) iov.push_back({const_cast<char*>(part.data()), part.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SysError("write", name, errno));
    }
    // Skip what went out; a buffer written in part goes on from where the write stopped.
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

Status SendAll(int socket, std::string_view data, std::string_view name) {
  return PutAll(
      "send", [socket](const char* p, size_t n) { return ::send(socket, p, n, MSG_NOSIGNAL); },
      data, name, nullptr);
}

Result<size_t> ReadSome(int fd, std::span<char> buf, std::string_view name) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Unexpected(SysError("read", name, errno));
  }
}

Result<size_t> ReadSomeAt(int fd, std::span<char> buf, int64_t offset, std::string_view name) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Unexpected(SysError("read", name, errno));
  }
}

Result<size_t> ReadFullAt(int fd, std::span<char> buf, int64_t offset, std::string_view name) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = ReadSomeAt(fd, buf.subspan(got), offset + static_cast<int64_t>(got), name);
    if (!n) return Unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<std::string> ReadAll(int fd, std::string_view name) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = ReadSome(fd, buf, name);
    if (!n) return Unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Result<std::string> ReadFile(const std::string& path) {
  osutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Unexpected(SysError("open", path, errno));
  return ReadAll(fd.get(), path);
}

}  // namespace commons::io
