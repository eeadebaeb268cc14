// fuzz_tar_parts: the tar walk on arbitrary bytes.
#include <cstdint>
#include <string>

#include "commons/log/logger.h"
#include "ferrant/blob/provider.h"
#include "ferrant/blob/stream.h"
#include "ferrant/blob/tar/tar_parts_provider.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    ferrant::blob::SetBlobLogger(commons::log::NilLogger());
    return true;
  }();
  (void)quiet;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const ferrant::blob::tar::TarPartsProvider provider;

  ferrant::blob::testing::ChunkedReader whole(input, input.size() + 1);
  auto a = provider.CalcParts(whole);
  ferrant::blob::testing::ChunkedReader pieces(input, fuzz::ReadSizes(input));
  auto b = provider.CalcParts(pieces);
  fuzz::CheckSame(a, b);
  if (a) {
    fuzz::CheckParts(*a, input);
  } else {
    const commons::Error& e = a.error();
    // The only ways a tar walk may fail on bytes: the stream ends, or a size does not parse.
    if (!e.Is(ferrant::blob::kEOF) && !e.Is(ferrant::blob::kUnexpectedEOF) &&
        !e.Is(ferrant::blob::tar::kInvalidHeader)) {
      fuzz::Fail("unexpected error: " + e.message());
    }
    if (ferrant::blob::IsUnsupportedFormat(e)) fuzz::Fail("tar errors never fall back");
  }
  return 0;
}
