// The parts of a local zip file, found through its central directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "commons/base/format.h"
#include "commons/crypto/sha256.h"
#include "commons/io/reader_at.h"
#include "commons/utils/osutil/fd.h"
#include "ferrant/blob/zip/little_endian.h"
#include "ferrant/blob/zip/myzip/reader.h"
#include "ferrant/blob/zip/zip_parts_provider.h"

namespace ferrant::blob::zip {
namespace {

bool InFile(int64_t offset, int64_t length, int64_t size) {
  int64_t end = 0;
  return offset >= 0 && length >= 0 && !__builtin_add_overflow(offset, length, &end) && end <= size;
}

commons::Result<std::string> HashRange(const myzip::ReaderAt& r, int64_t start, int64_t end,
                                       std::vector<char>& buf) {
  commons::crypto::primitives::Sha256 digest;
  while (start < end) {
    auto n = static_cast<size_t>(std::min<int64_t>(end - start, static_cast<int64_t>(buf.size())));
    auto chunk = std::span<char>(buf).first(n);
    if (auto s = r.ReadAt(chunk, start); !s) return commons::Unexpected(s.error());
    digest.Update(chunk);
    start += static_cast<int64_t>(n);
  }
  return digest.HexSum();
}

}  // namespace

commons::Result<Parts> CalcPartsUsingCentralDirectory(const std::string& path) {
  commons::osutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return commons::Unexpected(commons::osutil::SysError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return commons::Unexpected(commons::osutil::SysError("stat", path, errno));
  }
  const int64_t size = st.st_size;
  commons::io::FileSection file(fd.get(), 0, size, "");
  myzip::FullReaderAt r(file);
  auto reader = myzip::Reader::New(r, size);
  if (!reader) return commons::Unexpected(reader.error());

  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(size, 64 * 1024)));
  Parts parts = NewParts();
  std::array<char, fileHeaderLen> header;
  for (const myzip::File& f : (*reader)->Files()) {
    const int64_t headerOffset = f.HeaderOffset();
    if (!InFile(headerOffset, fileHeaderLen, size)) return commons::Unexpected(myzip::ErrFormat());
    if (auto s = r.ReadAt(header, headerOffset); !s) return commons::Unexpected(s.error());
    if (Le32(header.data()) != fileHeaderSignature) {
      return commons::Unexpected(myzip::ErrFormat());
    }
    int64_t names = int64_t{Le16(header.data() + 26)} + Le16(header.data() + 28);
    // The 32-bit size of the directory header, at its face value.
    int64_t dataEnd = headerOffset + fileHeaderLen + names + f.CompressedSize;
    if (f.HasDataDescriptor()) {
      std::array<char, 4> signature;
      if (!InFile(dataEnd, 4, size)) return commons::Unexpected(myzip::ErrFormat());
      if (auto s = r.ReadAt(signature, dataEnd); !s) return commons::Unexpected(s.error());
      dataEnd += Le32(signature.data()) == dataDescriptorSignature ? dataDescriptorLen
                                                                   : dataDescriptorLen - 4;
    }
    if (dataEnd > size) return commons::Unexpected(myzip::ErrFormat());
    auto headerSum = HashRange(r, headerOffset, headerOffset + fileHeaderLen, buf);
    if (!headerSum) return commons::Unexpected(headerSum.error());
    auto dataSum = HashRange(r, headerOffset + fileHeaderLen, dataEnd, buf);
    if (!dataSum) return commons::Unexpected(dataSum.error());
    parts.AddPart(MakePart(std::move(*headerSum), headerOffset, headerOffset + fileHeaderLen));
    parts.AddPart(MakePart(std::move(*dataSum), headerOffset + fileHeaderLen, dataEnd));
  }
  const int64_t directoryOffset = (*reader)->DirectoryOffset();
  auto rest = HashRange(r, directoryOffset, size, buf);
  if (!rest) return commons::Unexpected(rest.error());
  parts.AddPart(MakePart(std::move(*rest), directoryOffset, size));
  return parts;
}

}  // namespace ferrant::blob::zip
