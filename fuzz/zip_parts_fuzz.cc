// fuzz_zip_parts: the zip walk on arbitrary bytes, checked against a reference walk that finds the
// end of each entry's deflate data with zlib; and the central-directory variant on the same bytes
// as a file (only for crashes, hangs and bad reads: its parts may leave gaps), with every entry
// of its directory opened and read; and the positional walk on the same file, which must give
// the walk's parts or nothing.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "commons/io/fd_io.h"
#include "commons/io/reader_at.h"
#include "commons/log/logger.h"
#include "commons/utils/osutil/fd.h"
#include "ferrant/blob/provider.h"
#include "ferrant/blob/zip/myzip/reader.h"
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

uint32_t Le(const std::string& in, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(in[at + i]);
  return v;
}

// How a walk ended: with parts (their ranges), with an unsupported layout, or with an error at a
// step, the error telling whether the deflate data was at fault.
struct Outcome {
  enum Kind { kParts, kUnsupported, kHard } kind = kParts;
  std::vector<std::pair<int64_t, int64_t>> ranges;  // of a reference walk: also those before a failure
  int64_t step = 0;
  bool deflate = false;
  // zlib refused the deflate data for a Huffman code set that is incomplete or over-subscribed.
  // ISA-L does not check code sets, so from this entry on the walk may go either way.
  bool codeSet = false;

  std::string Text() const {
    std::string t = kind == kParts ? "parts" : kind == kUnsupported ? "unsupported" : "error";
    if (kind == kHard) t += " at step " + std::to_string(step) + (deflate ? " (deflate)" : "");
    for (const auto& [a, b] : ranges) t += " [" + std::to_string(a) + "," + std::to_string(b) + ")";
    return t;
  }
};

Outcome Of(const commons::Result<ferrant::blob::Parts>& walked) {
  Outcome o;
  if (walked) {
    for (const auto& p : walked->PartsList) o.ranges.emplace_back(p->Start, p->End);
    return o;
  }
  if (ferrant::blob::IsUnsupportedFormat(walked.error())) {
    o.kind = Outcome::kUnsupported;
    return o;
  }
  o.kind = Outcome::kHard;
  const std::string& m = walked.error().message();
  o.step = std::atoll(m.c_str() + std::string("failed to read part ").size());
  o.deflate = m.find("failed to pass decompress zip part") != std::string::npos;
  return o;
}

bool Agree(const Outcome& walked, const Outcome& reference) {
  if (reference.codeSet) {
    if (walked.kind == Outcome::kHard) return walked.step >= reference.step;
    if (walked.kind == Outcome::kUnsupported) return true;
    return walked.ranges.size() >= reference.ranges.size() &&
           std::equal(reference.ranges.begin(), reference.ranges.end(), walked.ranges.begin());
  }
  if (walked.kind != reference.kind) return false;
  if (walked.kind == Outcome::kParts) return walked.ranges == reference.ranges;
  if (walked.kind == Outcome::kHard) {
    return walked.step == reference.step && walked.deflate == reference.deflate;
  }
  return true;
}

// The bytes zlib's raw inflate takes from `at` up to the end of the final block; -1 when the
// data is corrupt or ends first, with `codeSet` telling whether a code set was refused.
int64_t ZlibDeflateLength(const std::string& in, size_t at, bool& codeSet) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) fuzz::Fail("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + at));
  zs.avail_in = static_cast<uInt>(in.size() - at);
  char out[16384];
  int ret;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = sizeof(out);
    ret = inflate(&zs, Z_NO_FLUSH);
  } while (ret == Z_OK);
  const std::string msg = zs.msg != nullptr ? zs.msg : "";
  codeSet = msg == "invalid code lengths set" || msg == "invalid distances set" ||
            msg == "invalid literal/lengths set";
  int64_t used = static_cast<int64_t>(in.size() - at - zs.avail_in);
  inflateEnd(&zs);
  return ret == Z_STREAM_END ? used : -1;
}

// The walk as the zip provider is meant to cut, with the input in memory and zlib finding where
// deflate data ends.
Outcome ReferenceWalk(const std::string& in) {
  Outcome o;
  const auto size = static_cast<int64_t>(in.size());
  const auto end = [&o](Outcome::Kind kind, int64_t step = 0, bool deflate = false) {
    o.kind = kind;
    o.step = step;
    o.deflate = deflate;
    return o;
  };
  int64_t at = 0;
  for (int64_t step = 1;; ++step) {
    if (at == size) return end(Outcome::kHard, step);
    if (size - at < 30) return end(Outcome::kUnsupported);
    const auto u = static_cast<size_t>(at);
    const uint32_t signature = Le(in, u, 4);
    if (signature == 0x02014b50) {
      o.ranges.emplace_back(at, size);
      return end(Outcome::kParts);
    }
    if (signature != 0x04034b50) return end(Outcome::kUnsupported);
    const uint32_t flags = Le(in, u + 6, 2);
    const uint32_t method = Le(in, u + 8, 2);
    const int64_t names = int64_t{Le(in, u + 26, 2)} + Le(in, u + 28, 2);
    const int64_t data = at + 30 + names;
    int64_t entryEnd = 0;
    if ((flags & 8) == 0) {
      entryEnd = data + Le(in, u + 18, 4);
      if (entryEnd > size) return end(Outcome::kUnsupported);
    } else if (method != 8) {
      return end(Outcome::kUnsupported);
    } else {
      if (data > size) return end(Outcome::kUnsupported);
      const int64_t length = ZlibDeflateLength(in, static_cast<size_t>(data), o.codeSet);
      if (length < 0) return end(Outcome::kHard, step, true);
      const int64_t descriptor = data + length;
      if (size - descriptor < 4) return end(Outcome::kUnsupported);
      const bool signed_ = Le(in, static_cast<size_t>(descriptor), 4) == 0x08074b50;
      const int64_t descriptorLength = signed_ ? 16 : 12;
      if (size - descriptor < descriptorLength) return end(Outcome::kUnsupported);
      if (Le(in, static_cast<size_t>(descriptor + (signed_ ? 8 : 4)), 4) != length) {
        return end(Outcome::kUnsupported);
      }
      entryEnd = descriptor + descriptorLength;
    }
    o.ranges.emplace_back(at, at + 30);
    o.ranges.emplace_back(at + 30, entryEnd);
    at = entryEnd;
  }
}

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
  // Every entry ends where zlib's decoder ends its deflate data, and the walks fail alike.
  const Outcome walked = Of(a);
  const Outcome reference = ReferenceWalk(input);
  if (!Agree(walked, reference)) {
    fuzz::Fail("walk: " + walked.Text() + "; zlib: " + reference.Text() +
               (a ? "" : "; error: " + a.error().message()));
  }

  scratch->Write(input);
  (void)ferrant::blob::zip::CalcPartsUsingCentralDirectory(scratch->path);

  // The positional walk gives the walk's very parts, or nothing.
  const ferrant::blob::zip::ZipPartsProvider eager(
      {.walkers = 3, .runBytes = 1, .onlyWhenFaster = false});
  const commons::io::FileSection section(scratch->fd.get(), 0, static_cast<int64_t>(input.size()),
                                         scratch->path);
  if (auto job = eager.PlanPartsAt(section, section.Size())) {
    if (auto parts = job(commons::Context::Background())) {
      if (!a) {
        fuzz::Fail("positional walk gave parts where the walk failed: " + a.error().message());
      }
      if (parts->String() != a->String()) fuzz::Fail("positional walk cut differently");
    }
  }

  // Every entry the directory names, opened and read to its end (sizes and CRC-32 checked).
  const ferrant::blob::testing::StringReaderAt at(input);
  if (auto reader = ferrant::blob::zip::myzip::Reader::New(at, at.size())) {
    std::vector<char> buf(4096);
    for (const auto& f : (*reader)->Files()) {
      auto content = (*reader)->Open(f);
      if (!content) continue;
      for (;;) {
        auto n = (*content)->Read(buf);
        if (!n || *n == 0) break;
      }
    }
  }
  return 0;
}
