#include "ferrant/blob/zip/zip_parts_provider.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <vector>

#include "commons/base/format.h"
#include "ferrant/blob/sha256.h"
#include "ferrant/blob/stream.h"

namespace ferrant::blob::zip {
namespace {

constexpr uint16_t kFlagDataDescriptor = 8;
constexpr uint16_t kMethodDeflate = 8;
// Decoded output is thrown away; this only bounds how much one inflate call may produce.
constexpr size_t kInflateOutSize = 64 * 1024;

uint16_t Le16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8);
}

uint32_t Le32(const char* p) {
  return static_cast<uint32_t>(Le16(p)) | static_cast<uint32_t>(Le16(p + 2)) << 16;
}

bool IsEnd(const commons::Error& err) { return err.Is(kEOF) || err.Is(kUnexpectedEOF); }

// Reads through a shared buffer and adds every byte it takes to a digest of its own. Bytes that
// a decoder leaves unused stay in the buffer for whatever reads next.
class hashComputingReader {
 public:
  explicit hashComputingReader(BufferedReader& r) : r_(r) {}

  void Reset() { h_.Reset(); }
  commons::Status ReadFull(std::span<char> out) { return ReadFullHashed(r_, h_, out); }
  commons::Status CopyN(int64_t n) { return CopyNHashed(r_, h_, n); }
  commons::Result<int64_t> CopyAll() { return CopyAllHashed(r_, h_); }
  // Decodes one raw deflate stream and gives the count of compressed bytes it took: exactly
  // those up to the end of its final block, fed a buffer at a time and hashed as consumed.
  commons::Result<int64_t> SkipDeflate(z_stream& zs, std::span<char> out);
  std::string HashSum() const { return h_.HexSum(); }

 private:
  BufferedReader& r_;
  Sha256 h_;
};

commons::Result<int64_t> hashComputingReader::SkipDeflate(z_stream& zs, std::span<char> out) {
  if (inflateReset(&zs) != Z_OK) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInternal, "flate: reset failed"));
  }
  int64_t consumed = 0;
  for (;;) {
    auto avail = r_.Fill();
    if (!avail) return commons::Unexpected(avail.error());
    if (avail->empty()) return commons::Unexpected(UnexpectedEOFError());
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(avail->data()));
    zs.avail_in = static_cast<uInt>(avail->size());
    int ret;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      ret = inflate(&zs, Z_NO_FLUSH);
    } while (ret == Z_OK && zs.avail_in > 0);
    size_t used = avail->size() - zs.avail_in;
    h_.Update(avail->first(used));
    r_.Consume(used);
    consumed += static_cast<int64_t>(used);
    if (ret == Z_STREAM_END) return consumed;
    // Out of input with the final block still open: fetch more.
    if ((ret == Z_OK || ret == Z_BUF_ERROR) && zs.avail_in == 0) continue;
    return commons::Unexpected(commons::Errorf(commons::kinds::kDataLoss, "flate: %s",
                                               zs.msg != nullptr ? zs.msg : zError(ret)));
  }
}

struct stepResult {
  int64_t length = 0;
  std::string headerChecksum;
  std::string dataChecksum;
  bool end = false;  // the central directory was reached
};

// The state of one walk: the shared buffer, the two digests and the inflate stream.
class zipWalker {
 public:
  explicit zipWalker(BufferedReader& r) : A_(r), B_(r) {}
  ~zipWalker() {
    if (inflating_) inflateEnd(&zs_);
  }
  zipWalker(const zipWalker&) = delete;
  zipWalker& operator=(const zipWalker&) = delete;

  commons::Result<stepResult> readNextPart();

 private:
  commons::Result<stepResult> readDescriptorEntry(int64_t names);

  hashComputingReader A_;  // the 30 header bytes, or the central directory to the end
  hashComputingReader B_;  // the rest of an entry
  std::vector<char> out_;  // allocated with the inflate stream, at the first entry that needs it
  z_stream zs_{};
  bool inflating_ = false;
};

commons::Result<stepResult> zipWalker::readNextPart() {
  A_.Reset();
  std::array<char, fileHeaderLen> header;
  if (auto s = A_.ReadFull(header); !s) {
    if (s.error().Is(kUnexpectedEOF)) return commons::Unexpected(UnsupportedFormatError(""));
    return commons::Unexpected(commons::Errorf("failed to read file header: %v", s.error()));
  }
  uint32_t signature = Le32(header.data());
  if (signature == directoryHeaderSignature) {
    auto copied = A_.CopyAll();
    if (!copied) {
      return commons::Unexpected(
          commons::Errorf("failed to read till end of file: %v", copied.error()));
    }
    stepResult step;
    if (__builtin_add_overflow(*copied, fileHeaderLen, &step.length)) {
      return commons::Unexpected(UnsupportedFormatError(""));
    }
    step.dataChecksum = A_.HashSum();
    step.end = true;
    return step;
  }
  if (signature != fileHeaderSignature) return commons::Unexpected(UnsupportedFormatError(""));

  B_.Reset();
  uint16_t flags = Le16(header.data() + 6);
  uint16_t method = Le16(header.data() + 8);
  // Zip64 sizes are not interpreted: the 32-bit field counts at its face value.
  int64_t compressedSize = Le32(header.data() + 18);
  int64_t names = int64_t{Le16(header.data() + 26)} + Le16(header.data() + 28);

  stepResult step;
  if ((flags & kFlagDataDescriptor) == 0) {
    if (auto s = B_.CopyN(names + compressedSize); !s) {
      if (IsEnd(s.error())) return commons::Unexpected(UnsupportedFormatError(""));
      return commons::Unexpected(commons::Errorf("failed to copyN: %v", s.error()));
    }
    step.length = fileHeaderLen + names + compressedSize;
  } else if (method != kMethodDeflate) {
    return commons::Unexpected(UnsupportedFormatError("zip: unsupported compression algorithm"));
  } else {
    auto entry = readDescriptorEntry(names);
    if (!entry) return commons::Unexpected(entry.error());
    step = std::move(*entry);
  }
  step.headerChecksum = A_.HashSum();
  step.dataChecksum = B_.HashSum();
  return step;
}

// An entry whose sizes follow its deflate data: the data's end is found by decoding it.
commons::Result<stepResult> zipWalker::readDescriptorEntry(int64_t names) {
  if (auto s = B_.CopyN(names); !s) {
    if (IsEnd(s.error())) return commons::Unexpected(UnsupportedFormatError(""));
    return commons::Unexpected(
        commons::Errorf("failed to copyN additional header fields: %v", s.error()));
  }
  if (!inflating_) {
    if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) {
      return commons::Unexpected(commons::Errorf("failed to pass decompress zip part: %v",
                                                 commons::Errorf("flate: init failed")));
    }
    inflating_ = true;
    out_.resize(kInflateOutSize);
  }
  auto consumed = B_.SkipDeflate(zs_, out_);
  if (!consumed) {
    return commons::Unexpected(
        commons::Errorf("failed to pass decompress zip part: %v", consumed.error()));
  }

  std::array<char, dataDescriptorLen - 4> rest;
  std::array<char, 4> first;
  if (auto s = B_.ReadFull(first); !s) {
    if (IsEnd(s.error())) return commons::Unexpected(UnsupportedFormatError(""));
    return commons::Unexpected(
        commons::Errorf("failed to read first 4 bytes of data descriptor: %v", s.error()));
  }
  int64_t descriptorLen = 0;
  uint32_t descriptorSize = 0;
  if (Le32(first.data()) == dataDescriptorSignature) {
    // CRC-32, compressed size, uncompressed size.
    if (auto s = B_.ReadFull(rest); !s) {
      if (IsEnd(s.error())) return commons::Unexpected(UnsupportedFormatError(""));
      return commons::Unexpected(
          commons::Errorf("failed to read last 12 bytes of data descriptor: %v", s.error()));
    }
    descriptorSize = Le32(rest.data() + 4);
    descriptorLen = dataDescriptorLen;
  } else {
    // No signature: those 4 bytes were the CRC-32; the two sizes follow.
    auto sizes = std::span<char>(rest).first(8);
    if (auto s = B_.ReadFull(sizes); !s) {
      if (IsEnd(s.error())) return commons::Unexpected(UnsupportedFormatError(""));
      return commons::Unexpected(s.error());
    }
    descriptorSize = Le32(sizes.data());
    descriptorLen = dataDescriptorLen - 4;
  }
  // A descriptor that disagrees with the deflate data would give a part whose checksum does not
  // cover its range, and shift every later offset: leave such an archive to fixed blocks.
  if (int64_t{descriptorSize} != *consumed) return commons::Unexpected(UnsupportedFormatError(""));

  stepResult step;
  step.length = fileHeaderLen + names + *consumed + descriptorLen;
  return step;
}

}  // namespace

commons::Error UnsupportedFormatError(std::string text) {
  return commons::Error(kUnsupportedFormat, std::move(text));
}

commons::Result<Parts> ZipPartsProvider::CalcParts(commons::io::Reader& stream) const {
  std::unique_ptr<BufferedReader> holder;
  BufferedReader& r = Buffered(stream, holder);
  zipWalker walker(r);
  Parts parts = NewParts();
  int64_t offset = 0;
  for (int64_t step = 1;; ++step) {
    auto next = walker.readNextPart();
    if (!next) {
      if (&next.error().kind() == &kUnsupportedFormat) return commons::Unexpected(next.error());
      return commons::Unexpected(commons::Errorf("failed to read part %d: %v", step, next.error()));
    }
    int64_t end = 0;
    if (__builtin_add_overflow(offset, next->length, &end)) {
      return commons::Unexpected(UnsupportedFormatError(""));
    }
    if (next->end) {
      parts.AddPart(MakePart(std::move(next->dataChecksum), offset, end));
      return parts;
    }
    parts.AddPart(MakePart(std::move(next->headerChecksum), offset, offset + fileHeaderLen));
    parts.AddPart(MakePart(std::move(next->dataChecksum), offset + fileHeaderLen, end));
    offset = end;
  }
}

void RegisterZipPartsProvider() {
  auto provider = std::make_shared<ZipPartsProvider>();
  RegisterBlobPartProvider("application/zip", provider);
  RegisterBlobPartProvider("application/x-nupkg", provider);
  RegisterBlobPartProvider("application/java-archive", provider);
}

}  // namespace ferrant::blob::zip
