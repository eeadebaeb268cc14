// fuzz_zip_parts: the zip walk on arbitrary bytes, and the central-directory variant on the same
// bytes as a file (only for crashes, hangs and bad reads: its parts may leave gaps).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "commons/io/fd_io.h"
#include "commons/log/logger.h"
#include "commons/utils/osutil/fd.h"
#include "ferrant/blob/provider.h"
#include "ferrant/blob/zip/zip_parts_provider.h"
#include "fuzz_common.h"

namespace {

struct ScratchFile {
  std::string path;
  commons::osutil::UniqueFd fd;

  ScratchFile() {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/fuzz_zip_parts." +
           std::to_string(::getpid()) + ".zip";
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) fuzz::Fail("cannot create " + path);
  }
  ~ScratchFile() {
    fd.reset();
    ::unlink(path.c_str());
  }
  void Write(const std::string& bytes) {
    if (::ftruncate(fd.get(), 0) != 0) fuzz::Fail("ftruncate");
    if (::lseek(fd.get(), 0, SEEK_SET) != 0 || !commons::io::WriteAll(fd.get(), bytes, path)) {
      fuzz::Fail("write " + path);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchFile* scratch = [] {
    ferrant::blob::SetBlobLogger(commons::log::NilLogger());
    static ScratchFile file;
    return &file;
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const ferrant::blob::zip::ZipPartsProvider provider;

  ferrant::blob::testing::ChunkedReader whole(input, input.size() + 1);
  auto a = provider.CalcParts(whole);
  ferrant::blob::testing::ChunkedReader pieces(input, fuzz::ReadSizes(input));
  auto b = provider.CalcParts(pieces);
  fuzz::CheckSame(a, b);
  if (a) {
    fuzz::CheckParts(*a, input);
  } else if (!ferrant::blob::IsUnsupportedFormat(a.error()) &&
             !a.error().message().starts_with("failed to read part ")) {
    fuzz::Fail("unexpected error: " + a.error().message());
  }

  scratch->Write(input);
  (void)ferrant::blob::zip::CalcPartsUsingCentralDirectory(scratch->path);
  return 0;
}
