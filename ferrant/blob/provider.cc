#include "ferrant/blob/provider.h"

#include <algorithm>
#include <any>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "commons/base/format.h"
#include "commons/base/task_group.h"
#include "commons/crypto/sha256.h"
#include "ferrant/blob/sha256_pipeline.h"
#include "ferrant/blob/stream.h"
#include "tarvoskit/fanout/fanout.h"

namespace ferrant::blob {
namespace {

std::atomic<commons::log::LoggerPtr>& LoggerSlot() {
  static std::atomic<commons::log::LoggerPtr> slot{nullptr};
  return slot;
}

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, BlobPartsProviderPtr, std::less<>> providers;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

[[noreturn]] void Fault(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

commons::Error WithStack(const commons::Error& err) {
  return commons::Error(err.kind(), err.message(), err, commons::CurrentStackTrace());
}

// Threads that digest fixed blocks beside the whole digest: two outrun it, so it alone sets the
// pace; one where the process may use few cores, so two blobs at once leave room for the rest.
size_t BlockDigestThreads() { return UsableCores() >= 6 ? 2 : 1; }

// Fixed blocks and the whole digest in one pass without copies: each block is read once into a
// buffer that both digests hash in place.
commons::Result<BlobInfo> CalcFixedBlockInfo(commons::io::Reader& stream) {
  const size_t threads = BlockDigestThreads();
  Sha256Pipeline hash({.blocks = threads + 4,
                       .blockSize = static_cast<size_t>(DefaultBlockSize),
                       .blockDigestThreads = threads});
  int64_t length = 0;
  for (;;) {
    std::span<char> block = hash.Acquire();
    // Blocks end by count, not by read: both sides must cut at the same offsets.
    auto n = commons::io::ReadFull(stream, block);
    hash.Submit(block, n ? *n : 0);
    if (!n) return commons::Unexpected(WithStack(n.error()));
    length += static_cast<int64_t>(*n);
    if (*n < block.size()) break;
  }
  BlobInfo info;  // Version "1"
  info.Checksum = hash.Finish();
  const std::vector<std::string> sums = hash.BlockSums();
  auto parts = std::make_shared<Parts>(NewPartsWithCapacity(sums.size()));
  int64_t offset = 0;
  for (const auto& sum : sums) {
    int64_t end = std::min(offset + DefaultBlockSize, length);
    parts->AddPart(MakePart(sum, offset, end));
    offset = end;
  }
  info.Parts = std::move(parts);
  return info;
}

}  // namespace

void SetBlobLogger(commons::log::LoggerPtr logger) { LoggerSlot().store(std::move(logger)); }

commons::log::LoggerPtr BlobLogger() {
  auto logger = LoggerSlot().load();
  return logger ? logger : commons::log::DefaultLogger();
}

bool IsUnsupportedFormat(const commons::Error& err) {
  commons::Error root = err;
  while (auto cause = root.cause()) root = *cause;
  return &root.kind() == &kUnsupportedFormat;
}

void RegisterBlobPartProvider(std::string mimeType, BlobPartsProviderPtr provider) {
  if (provider == nullptr) Fault("Register BlobPartsProvider is nil");
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  if (r.providers.contains(mimeType)) {
    Fault("Register BlobPartsProvider called twice for mime-type " + mimeType);
  }
  r.providers.emplace(std::move(mimeType), std::move(provider));
}

BlobPartsProviderPtr GetBlobPartsProvider(std::string_view mimeType) {
  {
    Registry& r = TheRegistry();
    std::shared_lock lock(r.mu);
    if (auto it = r.providers.find(mimeType); it != r.providers.end()) return it->second;
  }
  BlobLogger()->Warningfc(
      commons::Context::Background(),
      "No blob parts provider found for mimetype '%s'. Using fixed block parts provider.\n",
      mimeType);
  return std::make_shared<FixedBlockPartsProvider>();
}

std::vector<std::string> GetBlobInfoPartsProviderTypes() {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  std::vector<std::string> types;
  types.reserve(r.providers.size());
  for (const auto& entry : r.providers) types.push_back(entry.first);
  return types;  // the map orders its keys bytewise
}

commons::Result<Parts> FixedBlockPartsProvider::CalcParts(commons::io::Reader& stream) const {
  return CalcFixedBlockParts(stream, DefaultBlockSize);
}

commons::Result<Parts> CalcFixedBlockParts(commons::io::Reader& stream, int64_t blockSize) {
  if (blockSize <= 0) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "invalid block size %d", blockSize));
  }
  // The one buffer: the caller's, when it already reads through one at least a block long.
  std::unique_ptr<BufferedReader> holder;
  BufferedReader& r = Buffered(stream, holder, static_cast<size_t>(blockSize));
  commons::crypto::primitives::Sha256 digest;
  Parts parts = NewParts();
  int64_t offset = 0;
  int64_t filled = 0;  // bytes of the current block
  for (;;) {
    // Blocks end by count, not by read: a pipe or a socket returns short reads, and both sides
    // must cut at the same offsets.
    auto avail = r.Fill();
    if (!avail) return commons::Unexpected(WithStack(avail.error()));
    if (avail->empty()) break;
    auto n = static_cast<size_t>(
        std::min<int64_t>(blockSize - filled, static_cast<int64_t>(avail->size())));
    digest.Update(avail->first(n));
    r.Consume(n);
    filled += static_cast<int64_t>(n);
    if (filled == blockSize) {
      parts.AddPart(MakePart(digest.HexSum(), offset, offset + blockSize));
      offset += blockSize;
      filled = 0;
      digest.Reset();
    }
  }
  if (filled > 0) parts.AddPart(MakePart(digest.HexSum(), offset, offset + filled));
  return parts;
}

namespace {

// The SHA-256 of the rest of `r`, read `bufSize` bytes at a time; stops once `ctx` ends.
commons::Result<std::string> WholeDigest(commons::io::Reader& r, size_t bufSize,
                                         const commons::Context& ctx) {
  std::vector<char> buf(bufSize);
  commons::crypto::primitives::Sha256 digest;
  for (;;) {
    if (auto s = ctx.Check(); !s) return commons::Unexpected(s.error());
    auto n = r.Read(buf);
    if (!n) return commons::Unexpected(n.error());
    if (*n == 0) break;
    digest.Update(std::span<const char>(buf.data(), *n));
  }
  return digest.HexSum();
}

// The whole digest over the stream and the job over the file, side by side; nothing when either
// fails or the job gives nothing.
std::optional<BlobInfo> CalcBesideJob(commons::io::Reader& stream, const PartsJob& job) {
  std::string whole;
  std::optional<Parts> parts;
  commons::TaskGroup group(commons::Context::Background());
  group.Go([&](const commons::Context& ctx) -> commons::Status {
    auto sum = WholeDigest(stream, Sha256Pipeline::kBlockSize, ctx);
    if (!sum) return commons::Unexpected(sum.error());
    whole = std::move(*sum);
    return {};
  });
  group.Go([&](const commons::Context& ctx) -> commons::Status {
    parts = job(ctx);
    if (!parts) return commons::Unexpected(commons::Errorf(commons::kinds::kAborted, "no parts"));
    return {};
  });
  if (!group.Wait()) return std::nullopt;
  BlobInfo info;  // Version "1"
  info.Checksum = std::move(whole);
  info.Parts = std::make_shared<Parts>(std::move(*parts));
  return info;
}

// Bpp's parts from the stream beside the whole digest, both fed by one fan-out reader.
commons::Result<BlobInfo> CalcInStep(const BlobPartsProvider& provider,
                                     commons::io::Reader& stream) {
  auto wholeDigest =
      tarvoskit::fanout::ConsumerFunc([](commons::io::Reader& r) -> commons::Result<std::any> {
        // Chunk-sized reads take a whole hand-off at a time, so hashing overlaps the copy.
        auto sum = WholeDigest(r, tarvoskit::fanout::kChunkSize, commons::Context::Background());
        if (!sum) return commons::Unexpected(sum.error());
        return std::any(std::move(*sum));
      });
  auto parts = tarvoskit::fanout::ConsumerFunc(
      [&provider](commons::io::Reader& r) -> commons::Result<std::any> {
        // Taking whole chunks frees the copier to feed the other consumer while this one works;
        // the providers read through this buffer instead of one of their own.
        BufferedReader buffered(r, tarvoskit::fanout::kChunkSize);
        auto p = provider.CalcParts(buffered);
        if (!p) return commons::Unexpected(p.error());
        return std::any(std::make_shared<Parts>(std::move(*p)));
      });
  auto reader = tarvoskit::fanout::NewReadAllReader(stream, {wholeDigest, parts});
  auto results = reader->ReadAll();
  if (!results) return commons::Unexpected(WithStack(results.error()));
  BlobInfo info;  // Version "1"
  info.Checksum = std::any_cast<std::string>((*results)[0]);
  info.Parts = std::any_cast<PartsPtr>((*results)[1]);
  return info;
}

}  // namespace

commons::Result<BlobInfo> BlobInfoProvider::Calc(commons::io::Reader& stream) const {
  if (Bpp == nullptr) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kFailedPrecondition, "no blob parts provider"));
  }
  if (dynamic_cast<const FixedBlockPartsProvider*>(Bpp.get()) != nullptr) {
    return CalcFixedBlockInfo(stream);
  }
  if (auto section = commons::io::UnreadFileSection(stream)) {
    if (auto job = Bpp->PlanPartsAt(*section, section->Size())) {
      if (auto info = CalcBesideJob(stream, job)) return std::move(*info);
      // The stream is spent; its file still holds the same bytes.
      commons::io::SectionReader again(*section, 0, section->Size());
      return CalcInStep(*Bpp, again);
    }
  }
  return CalcInStep(*Bpp, stream);
}

}  // namespace ferrant::blob
