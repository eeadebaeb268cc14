#include "commons/io/reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"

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
  if (fd < 0) return Unexpected(osutil::SysError("open", path, errno));
  return std::make_unique<FileReader>(fd);
}

Result<size_t> FileReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  return ReadSome(fd_.get(), buf, "");
}

Result<std::string> ReadAll(Reader& r, ReadAllOptions options) {
  std::string out;
  std::vector<char> buf(std::max<size_t>(options.chunk, 1));
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Unexpected(n.error());
    if (*n == 0) return out;
    if (*n > options.limit - out.size()) {
      return Unexpected(Errorf(kTooLong, "longer than %d bytes", options.limit));
    }
    out.append(buf.data(), *n);
  }
}

}  // namespace commons::io
