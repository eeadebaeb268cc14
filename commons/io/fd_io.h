// Reads and writes on file descriptors that go on after interrupted and partial calls. `name`
// (the path, or what the descriptor is) goes into errors, worded by osutil::SysError:
// "write <name>: <errno text>".
//
// Stateless; safe from any thread (two tasks on one descriptor interleave as the system does).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace commons::io {

// Writes all of `data`. On a failure `written` (when given) holds the bytes that did go out.
Status WriteAll(int fd, std::string_view data, std::string_view name, size_t* written = nullptr);

// Writes all of `parts`, one after another, gathered into as few writev calls as the system
// takes: one write of many buffers without copying them together first.
Status WriteAllv(int fd, std::span<const std::string_view> parts, std::string_view name);

// WriteAll for a socket ("send <name>: ..."): a peer that went away is an error (EPIPE), never
// a SIGPIPE.
Status SendAll(int socket, std::string_view data, std::string_view name);

// One read of at most buf.size() bytes; 0 at the end of the file.
Result<size_t> ReadSome(int fd, std::span<char> buf, std::string_view name);

// One read at `offset` (pread), leaving the descriptor's position alone; 0 at the end.
Result<size_t> ReadSomeAt(int fd, std::span<char> buf, int64_t offset, std::string_view name);

// Reads at `offset` until `buf` is full or the file ends (pread again after a short read): the
// number of bytes read, fewer than buf.size() only at the end of the file.
Result<size_t> ReadFullAt(int fd, std::span<char> buf, int64_t offset, std::string_view name);

// Reads to the end of the file; for small files only (configuration, connection files).
Result<std::string> ReadAll(int fd, std::string_view name);

// The whole content of the file at `path`; an error names it ("open <path>: ...").
Result<std::string> ReadFile(const std::string& path);

}  // namespace commons::io
