// File descriptors and the errors of system calls, for every component: one owner that closes a
// descriptor, and one wording of an errno value as an error.
//
// Thread safety: the functions are pure; a UniqueFd is a plain value owned by one task at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "commons/base/error.h"

namespace commons::osutil {

// The text of an errno value ("No such file or directory").
std::string ErrnoText(int err);

// The kind of an errno value: kNotFound for ENOENT, kPermissionDenied for EACCES and EPERM,
// kAlreadyExists for EEXIST, else kUnknown.
const ErrorKind& ErrnoKind(int err);

// "<op> <path>: <errno text>" ("<op>: <errno text>" for an empty path), of ErrnoKind(err).
Error SysError(std::string_view op, std::string_view path, int err);

// Owns one open descriptor, or none (-1), and closes it when destroyed or replaced.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any (a failed close is not reported), and takes `fd`.
  void reset(int fd = -1);
  // Closes the descriptor held; a failed close (a write-back error, say; EINTR is no failure) is
  // SysError("close", name, errno). Holds none afterwards either way; closing when none is held
  // succeeds.
  Status Close(std::string_view name);

 private:
  int fd_ = -1;
};

}  // namespace commons::osutil
