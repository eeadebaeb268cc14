// Errors of system calls as ferrant words them ("<op> <path>: <errno text>") and the retrying
// reads and writes on file descriptors that its file code shares.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace ferrant::utils {

// The text of an errno value ("No such file or directory").
std::string ErrnoText(int err);

// "<op> <path>: <errno text>"; of kind kNotFound for ENOENT, else kInternal.
commons::Error SysError(std::string_view op, std::string_view path, int err);

// Writes all of `data`, going on after interrupted and partial writes; `path` names the file in
// the error.
commons::Status WriteAll(int fd, const char* data, size_t size, std::string_view path);

// One read of at most `size` bytes (0 at the end), retried when interrupted.
commons::Result<size_t> ReadSome(int fd, char* buf, size_t size, std::string_view path);

}  // namespace ferrant::utils
