#include "ferrant/blob/tar/tar_parts_provider.h"

#include <algorithm>
#include <array>

#include "commons/base/format.h"
#include "commons/crypto/sha256.h"
#include "ferrant/blob/stream.h"

namespace ferrant::blob::tar {
namespace {

constexpr int64_t kMagicLen = 8;
constexpr int64_t kAfterMagic = magicOffset + kMagicLen;  // 265

commons::Error WithStack(const commons::Error& err) {
  return commons::Error(err.kind(), err.message(), err, commons::CurrentStackTrace());
}

// The entry's data padded to whole blocks, when that still fits the offsets.
commons::Result<int64_t> PaddedSize(uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX - (blockSize - 1))) {
    return commons::Unexpected(
        commons::Errorf(kInvalidHeader, "tar: entry size %d out of range", size));
  }
  auto s = static_cast<int64_t>(size);
  return (s + blockSize - 1) / blockSize * blockSize;
}

}  // namespace

std::string parseString(std::span<const char> field) {
  auto nul = std::find(field.begin(), field.end(), '\0');
  return std::string(field.begin(), nul);
}

commons::Result<uint64_t> parseOctal(std::span<const char> field) {
  size_t begin = 0;
  size_t end = field.size();
  while (begin < end && field[begin] == '\0') ++begin;
  while (end > begin && field[end - 1] == '\0') --end;
  if (begin == end) return uint64_t{0};
  std::string text = parseString(field.subspan(begin, end - begin));
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7' || value > (UINT64_MAX >> 3)) {
      return commons::Unexpected(
          commons::Errorf(kInvalidHeader, "tar: invalid octal size %q", text));
    }
    value = value << 3 | static_cast<uint64_t>(c - '0');
  }
  return value;
}

commons::Result<Parts> TarPartsProvider::CalcParts(commons::io::Reader& stream) const {
  std::unique_ptr<BufferedReader> holder;
  BufferedReader& r = Buffered(stream, holder);
  auto logger = BlobLogger();
  const auto ctx = commons::Context::Background();
  Parts parts = NewParts();
  commons::crypto::primitives::Sha256 digest;
  std::array<char, blockSize> header;
  auto stretch = [&](int64_t from, int64_t to) {
    return std::span<char>(header).subspan(static_cast<size_t>(from),
                                           static_cast<size_t>(to - from));
  };
  int64_t offset = 0;
  for (;;) {
    digest.Reset();
    if (auto s = ReadFullHashed(r, digest, stretch(0, sizeOffset)); !s) {
      return commons::Unexpected(WithStack(s.error()));
    }
    auto sizeField = stretch(sizeOffset, sizeOffset + 12);
    if (auto s = ReadFullHashed(r, digest, sizeField); !s) {
      return commons::Unexpected(WithStack(s.error()));
    }
    auto size = parseOctal(sizeField);
    if (!size) return commons::Unexpected(WithStack(size.error()));
    if (auto s = ReadFullHashed(r, digest, stretch(sizeOffset + 12, magicOffset)); !s) {
      return commons::Unexpected(WithStack(s.error()));
    }
    auto magic = stretch(magicOffset, kAfterMagic);
    if (auto s = ReadFullHashed(r, digest, magic); !s) {
      return commons::Unexpected(WithStack(s.error()));
    }

    if (std::all_of(magic.begin(), magic.end(), [](char c) { return c == '\0'; })) {
      // The first end-of-archive block (or a header without magic): the rest is one part.
      auto copied = CopyAllHashed(r, digest);
      if (!copied) return commons::Unexpected(WithStack(copied.error()));
      logger->Infofc(ctx, "Ending block: starting at %d. Copied %d bytes", offset, *copied);
      int64_t end = 0;
      if (__builtin_add_overflow(offset, kAfterMagic + *copied, &end)) {
        return commons::Unexpected(
            WithStack(commons::Errorf(kInvalidHeader, "tar: archive too large")));
      }
      parts.AddPart(MakePart(digest.HexSum(), offset, end));
      return parts;
    }

    if (logger->IsInfoEnabled())
      logger->Infofc(ctx, "Magic: %s", std::string_view(magic.data(), magic.size()));
    if (auto s = ReadFullHashed(r, digest, stretch(kAfterMagic, blockSize)); !s) {
      return commons::Unexpected(WithStack(s.error()));
    }
    auto dataLength = PaddedSize(*size);
    if (!dataLength) return commons::Unexpected(WithStack(dataLength.error()));
    int64_t end = 0;
    if (__builtin_add_overflow(offset, blockSize, &end) ||
        __builtin_add_overflow(end, *dataLength, &end)) {
      return commons::Unexpected(
          WithStack(commons::Errorf(kInvalidHeader, "tar: entry size %d out of range", *size)));
    }
    if (auto s = CopyNHashed(r, digest, *dataLength); !s) {
      return commons::Unexpected(WithStack(s.error()));
    }
    parts.AddPart(MakePart(digest.HexSum(), offset, end));
    offset = end;
  }
}

void RegisterTarPartsProvider() {
  RegisterBlobPartProvider("application/x-tar", std::make_shared<TarPartsProvider>());
}

}  // namespace ferrant::blob::tar
