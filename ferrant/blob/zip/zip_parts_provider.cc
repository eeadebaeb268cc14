#include "ferrant/blob/zip/zip_parts_provider.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "commons/base/format.h"
#include "commons/base/task_group.h"
#include "commons/crypto/sha256.h"
#include "ferrant/blob/sha256_pipeline.h"
#include "ferrant/blob/stream.h"
#include "ferrant/blob/zip/little_endian.h"
#include "ferrant/blob/zip/myzip/reader.h"

namespace ferrant::blob::zip {
namespace {

constexpr uint16_t kFlagDataDescriptor = 8;
constexpr uint16_t kMethodDeflate = 8;
// Decoded output is thrown away; this only bounds how much one inflate call may produce.
constexpr size_t kInflateOutSize = 256 * 1024;
// The decoder loads its input up to 64 bits ahead, so when a deflate stream ends it may have
// taken up to 8 bytes that belong to what follows (the data descriptor).
constexpr size_t kInflateReadAhead = 8;
// Past this many bytes of one entry's deflate data, its digest moves to a thread of its own, so
// that the decoder, not decoder and digest in turn, sets the pace. Small entries stay put: a
// hand-over costs more than their digest.
constexpr int64_t kOffloadAfter = 256 * 1024;
constexpr size_t kOffloadBlockSize = 256 * 1024;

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
  // Decodes one raw deflate stream and gives the count of its compressed bytes: exactly those up
  // to the end of its final block, fed a buffer at a time and hashed as consumed.
  commons::Result<int64_t> SkipDeflate(inflate_state& st, std::span<char> out);
  std::string HashSum() const { return h_.HexSum(); }
  // A pipeline that may take over the digest of long deflate data; null keeps it here.
  void Offload(Sha256Pipeline* side) { side_ = side; }

 private:
  // Adds bytes of deflate data; `before` of them came ahead in the same stream.
  void AddDeflated(std::span<const char> bytes, int64_t before);
  // Brings the digest back from the pipeline, when it went there.
  void Settle();

  BufferedReader& r_;
  commons::crypto::primitives::Sha256 h_;
  Sha256Pipeline* side_ = nullptr;
  bool offloaded_ = false;
  std::span<char> stage_;  // the pipeline block being filled
  size_t staged_ = 0;
};

void hashComputingReader::AddDeflated(std::span<const char> bytes, int64_t before) {
  if (!offloaded_) {
    if (side_ == nullptr || before < kOffloadAfter) {
      h_.Update(bytes);
      return;
    }
    side_->Restart(h_);
    offloaded_ = true;
  }
  while (!bytes.empty()) {
    if (stage_.empty()) {
      stage_ = side_->Acquire();
      staged_ = 0;
    }
    size_t n = std::min(bytes.size(), stage_.size() - staged_);
    std::memcpy(stage_.data() + staged_, bytes.data(), n);
    staged_ += n;
    bytes = bytes.subspan(n);
    if (staged_ == stage_.size()) {
      side_->Submit(stage_, staged_);
      stage_ = {};
    }
  }
}

void hashComputingReader::Settle() {
  if (!offloaded_) return;
  if (!stage_.empty()) {
    side_->Submit(stage_, staged_);
    stage_ = {};
  }
  side_->CopyStateTo(h_);
  offloaded_ = false;
}

const char* InflateError(int ret) {
  switch (ret) {
    case ISAL_INVALID_BLOCK: return "invalid block";
    case ISAL_INVALID_SYMBOL: return "invalid symbol";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    default: return "corrupt input";
  }
}

commons::Result<int64_t> hashComputingReader::SkipDeflate(inflate_state& st,
                                                          std::span<char> out) {
  isal_inflate_reset(&st);
  st.crc_flag = ISAL_DEFLATE;
  struct SettleAtExit {
    hashComputingReader& r;
    ~SettleAtExit() { r.Settle(); }
  } settleAtExit{*this};
  int64_t consumed = 0;
  // Bytes at the front of the buffer that the decoder has taken but that stay unconsumed until it
  // finishes, in case they lie past the stream's end.
  size_t held = 0;
  for (;;) {
    auto avail = held == 0 ? r_.Fill() : r_.FillMore();
    if (!avail) return commons::Unexpected(avail.error());
    if (avail->size() <= held) return commons::Unexpected(UnexpectedEOFError());
    st.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(avail->data() + held));
    st.avail_in = static_cast<uint32_t>(avail->size() - held);
    int ret;
    do {
      uint32_t before = st.avail_in;
      st.next_out = reinterpret_cast<uint8_t*>(out.data());
      st.avail_out = static_cast<uint32_t>(out.size());
      ret = isal_inflate(&st);
      // Neither input taken nor output made: the decoder would spin.
      if (ret == ISAL_DECOMP_OK && st.avail_in == before && st.avail_out == out.size() &&
          st.block_state != ISAL_BLOCK_FINISH) {
        ret = ISAL_INVALID_BLOCK;
      }
    } while (ret == ISAL_DECOMP_OK && st.block_state != ISAL_BLOCK_FINISH && st.avail_in > 0);
    if (ret != ISAL_DECOMP_OK) {
      return commons::Unexpected(
          commons::Errorf(commons::kinds::kDataLoss, "flate: %s", InflateError(ret)));
    }
    const size_t taken = avail->size() - st.avail_in;
    if (st.block_state == ISAL_BLOCK_FINISH) {
      const auto ahead = static_cast<size_t>(std::max(st.read_in_length, 0) / 8);
      if (ahead > taken) {
        return commons::Unexpected(
            commons::Errorf(commons::kinds::kInternal, "flate: read %d bytes ahead", ahead));
      }
      AddDeflated(avail->first(taken - ahead), consumed);
      r_.Consume(taken - ahead);
      return consumed + static_cast<int64_t>(taken - ahead);
    }
    const size_t keep = std::min(taken, kInflateReadAhead);
    AddDeflated(avail->first(taken - keep), consumed);
    r_.Consume(taken - keep);
    consumed += static_cast<int64_t>(taken - keep);
    held = keep;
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
  // `mayOffload`: long deflate data may be digested on a thread of the walker's own.
  explicit zipWalker(BufferedReader& r, bool mayOffload = true)
      : A_(r), B_(r), mayOffload_(mayOffload) {}
  zipWalker(const zipWalker&) = delete;
  zipWalker& operator=(const zipWalker&) = delete;

  commons::Result<stepResult> readNextPart();

 private:
  commons::Result<stepResult> readDescriptorEntry(int64_t names);

  hashComputingReader A_;  // the 30 header bytes, or the central directory to the end
  hashComputingReader B_;  // the rest of an entry
  const bool mayOffload_;
  // Allocated at the first entry that needs them.
  std::vector<char> out_;
  std::unique_ptr<inflate_state> inflate_;
  std::unique_ptr<Sha256Pipeline> side_;  // B's digest of long deflate data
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
  if (!inflate_) {
    inflate_ = std::make_unique<inflate_state>();
    isal_inflate_init(inflate_.get());
    out_.resize(kInflateOutSize);
    // With one or two cores the hand-over would only add copies.
    if (mayOffload_ && UsableCores() > 2) {
      side_ = std::make_unique<Sha256Pipeline>(
          Sha256Pipeline::Options{.blocks = 8, .blockSize = kOffloadBlockSize});
      B_.Offload(side_.get());
    }
  }
  auto consumed = B_.SkipDeflate(*inflate_, out_);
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

// The walk with positional reads. The central directory tells where the local headers are;
// runs of consecutive entries are walked on a small pool, each from its first header, just as the
// walk from the start would walk them. The result stands only when each step ends exactly where
// the next header was said to be, the first header at 0 and the last entry's end at the
// directory, whose step then reaches the end: by induction, the walk from the start would take
// the very same steps. Anything else leaves the archive to that walk.

constexpr size_t kMaxWalkers = 8;
constexpr size_t kWalkBufferSize = 256 * 1024;

struct entryPlan {
  std::vector<int64_t> starts;  // the local headers, ascending, the first at 0
  int64_t directory = 0;
  std::vector<std::pair<size_t, size_t>> runs;  // entries [first, last), in order
  size_t walkers = 0;

  int64_t EndOf(size_t i) const { return i + 1 < starts.size() ? starts[i + 1] : directory; }
};

std::optional<entryPlan> PlanEntries(const commons::io::ReaderAt& file, int64_t size,
                                     const ZipPartsProvider::Options& options) {
  size_t walkers = options.walkers != 0 ? options.walkers : std::min(UsableCores(), kMaxWalkers);
  if (walkers < 2) return std::nullopt;
  myzip::FullReaderAt at(file);
  auto reader = myzip::Reader::New(at, size);
  if (!reader) return std::nullopt;
  entryPlan plan;
  bool decodes = false;
  for (const myzip::File& f : (*reader)->Files()) {
    plan.starts.push_back(f.HeaderOffset());
    decodes = decodes || (f.HasDataDescriptor() && f.Method == kMethodDeflate);
  }
  // Without deflate data to decode, the walk only hashes, and keeps pace with the whole digest.
  if (plan.starts.size() < 2 || (options.onlyWhenFaster && !decodes)) return std::nullopt;
  std::sort(plan.starts.begin(), plan.starts.end());
  plan.directory = (*reader)->DirectoryOffset();
  if (plan.starts.front() != 0 || plan.directory > size) return std::nullopt;
  int64_t largest = 0;
  for (size_t i = 0; i < plan.starts.size(); ++i) {
    const int64_t span = plan.EndOf(i) - plan.starts[i];
    if (span < fileHeaderLen) return std::nullopt;
    largest = std::max(largest, span);
  }
  // One entry of most of the archive would keep one walker busy while the others wait.
  if (options.onlyWhenFaster && largest > plan.directory / 2) return std::nullopt;

  const int64_t target =
      std::max<int64_t>(options.runBytes, plan.directory / static_cast<int64_t>(walkers * 8));
  size_t first = 0;
  for (size_t i = 0; i < plan.starts.size(); ++i) {
    if (plan.EndOf(i) - plan.starts[first] >= target || i + 1 == plan.starts.size()) {
      plan.runs.emplace_back(first, i + 1);
      first = i + 1;
    }
  }
  plan.walkers = std::min(walkers, plan.runs.size());
  return plan;
}

commons::Error Astray(int64_t offset) {
  return commons::Errorf(commons::kinds::kAborted, "the step at %d is not where the directory says",
                         offset);
}

std::optional<Parts> WalkPlanned(const commons::io::ReaderAt& file, int64_t size,
                                 const entryPlan& plan, const commons::Context& ctx) {
  const size_t n = plan.starts.size();
  std::vector<stepResult> steps(n + 1);  // the last one: the directory to the end
  std::atomic<size_t> next{0};
  commons::TaskGroup group(ctx);
  for (size_t w = 0; w < plan.walkers; ++w) {
    group.Go([&](const commons::Context& c) -> commons::Status {
      // One reader, buffer and decoder for every run this walker takes.
      commons::io::SectionReader in(file, 0, 0);
      BufferedReader buffered(in, kWalkBufferSize);
      zipWalker walker(buffered, /*mayOffload=*/false);
      for (;;) {
        if (auto s = c.Check(); !s) return s;
        const size_t r = next.fetch_add(1);
        if (r >= plan.runs.size()) return {};
        const auto [first, last] = plan.runs[r];
        const bool final = last == n;
        // Never past the next run: a step that would read further fails here, and would not
        // have ended where it should anyway.
        in.Reset(plan.starts[first], final ? size : plan.EndOf(last - 1));
        buffered.Reset();
        for (size_t i = first; i < last; ++i) {
          auto step = walker.readNextPart();
          if (!step || step->end || step->length != plan.EndOf(i) - plan.starts[i]) {
            return commons::Unexpected(Astray(plan.starts[i]));
          }
          steps[i] = std::move(*step);
        }
        if (final) {
          auto step = walker.readNextPart();
          if (!step || !step->end || step->length != size - plan.directory) {
            return commons::Unexpected(Astray(plan.directory));
          }
          steps[n] = std::move(*step);
        }
      }
    });
  }
  if (!group.Wait()) return std::nullopt;
  Parts parts = NewPartsWithCapacity(2 * n + 1);
  for (size_t i = 0; i < n; ++i) {
    const int64_t start = plan.starts[i];
    parts.AddPart(MakePart(std::move(steps[i].headerChecksum), start, start + fileHeaderLen));
    parts.AddPart(MakePart(std::move(steps[i].dataChecksum), start + fileHeaderLen, plan.EndOf(i)));
  }
  parts.AddPart(MakePart(std::move(steps[n].dataChecksum), plan.directory, size));
  return parts;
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

PartsJob ZipPartsProvider::PlanPartsAt(const commons::io::ReaderAt& file, int64_t size) const {
  auto plan = PlanEntries(file, size, options_);
  if (!plan) return {};
  return [&file, size, plan = std::move(*plan)](const commons::Context& ctx) {
    return WalkPlanned(file, size, plan, ctx);
  };
}

void RegisterZipPartsProvider() {
  auto provider = std::make_shared<ZipPartsProvider>();
  RegisterBlobPartProvider("application/zip", provider);
  RegisterBlobPartProvider("application/x-nupkg", provider);
  RegisterBlobPartProvider("application/java-archive", provider);
}

}  // namespace ferrant::blob::zip
