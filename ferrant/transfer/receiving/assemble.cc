#include "ferrant/transfer/receiving/assemble.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "commons/base/format.h"
#include "commons/crypto/sha256.h"
#include "commons/io/fd_io.h"
#include "commons/utils/osutil/fd.h"
#include "commons/utils/stringutil/stringutil.h"
#include "ferrant/blob/sha256_pipeline.h"
#include "ferrant/log/logger.h"
#include "ferrant/transfer/receiving/tx_folder.h"
#include "ferrant/utils/recover.h"
#include "tarvoskit/parallel/runner.h"

namespace ferrant::transfer {
namespace {

using commons::Error;
using commons::Errorf;
using commons::Result;
using commons::Status;
using commons::Unexpected;
using commons::io::ReadSome;
using commons::io::ReadSomeAt;
using commons::io::WriteAll;
using commons::osutil::SysError;

// Large enough that the kernel and the digest, not the calls, set the pace.
constexpr size_t kBufferSize = size_t{1} << 20;

std::unique_ptr<char[]> NewBuffer() { return std::unique_ptr<char[]>(new char[kBufferSize]); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Exactly `length` bytes of `in`, each handed to `sink`; a stream that ends first is an error.
template <class Sink>
Status CopyExactly(commons::io::Reader& in, int64_t length, char* buf, Sink&& sink) {
  int64_t left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, kBufferSize));
    auto n = in.Read(std::span<char>(buf, want));
    if (!n) return Unexpected(n.error());
    if (*n == 0) {
      return Unexpected(Errorf(commons::kinds::kDataLoss,
                               "unexpected end of stream after %d of %d bytes", length - left,
                               length));
    }
    if (auto s = sink(buf, *n); !s) return s;
    left -= static_cast<int64_t>(*n);
  }
  return {};
}

std::string RangesText(std::span<const store::BlobPart> ranges) {
  std::string out = "[";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out += ' ';
    out += commons::Sprintf("{%d %d}", ranges[i].Start, ranges[i].End);
  }
  return out + "]";
}

Status CheckPartChecksums(const std::vector<blob::PartPtr>& parts) {
  for (const auto& part : parts) {
    if (!part) return Unexpected(Errorf(commons::kinds::kInvalidArgument, "empty part record"));
    if (auto s = store::CheckChecksum(part->Checksum); !s) return s;
  }
  return {};
}

// One batch: a single request to the store, its parts written one after another.
Status CopyBatch(const commons::Context& ctx, const std::vector<blob::PartPtr>& batch,
                 std::string_view checksum, store::BlobStore& store, const std::string& folder) {
  std::vector<store::BlobPart> ranges;
  ranges.reserve(batch.size());
  for (const auto& part : batch) {
    if (part->End < part->Start) {
      return Unexpected(Errorf(store::kBadRange, "part %s has an inverted range", part->String()));
    }
    ranges.push_back({part->Start, part->End});
  }
  log::Debugf("Downloading from local: %s", RangesText(ranges));
  auto stream = store.GetBinaryParts(ctx, checksum, ranges);
  if (!stream) {
    log::Errorf("problem when getting bulk files from blobstore, checksum: %s", checksum);
    return Unexpected(stream.error());
  }
  auto buf = NewBuffer();
  for (const auto& part : batch) {
    const int64_t length = part->End - part->Start;
    const std::string path = PartPath(folder, part->Checksum);
    log::Debugf("writing to %s", path);
    if (Exists(path)) {
      log::Debugf("File part already exists %s", path);
      auto skipped = CopyExactly(**stream, length, buf.get(),
                                 [](const char*, size_t) -> Status { return {}; });
      if (!skipped) return skipped;
      continue;
    }
    auto temp = CreateTempPart(folder);
    if (!temp) {
      log::Errorf("failed to open file for write %s %v", path, temp.error());
      return Unexpected(Errorf("failed to open file for write '%s': %w", path, temp.error()));
    }
    const int fd = temp->fd();
    const std::string tempPath = temp->path();
    auto copied = CopyExactly(**stream, length, buf.get(), [&](const char* data, size_t n) {
      return WriteAll(fd, {data, n}, tempPath);
    });
    if (!copied) {
      log::Errorf("failed on write. %v", copied.error());
      temp->Discard();
      return copied;
    }
    if (auto s = PublishPart(*temp, folder, part->Checksum); !s) return s;
  }
  (void)(*stream)->Close();
  return {};
}

// The version the target already stores, when the store keeps it in a local file: its unchanged
// parts are read from there in place, with no copy into the transaction folder first.
struct StoredVersion {
  commons::osutil::UniqueFd file;
  std::string checksum;
  std::unordered_map<std::string, store::BlobPart> ranges;  // by part checksum

  const store::BlobPart* Find(const std::string& partChecksum) const {
    auto it = ranges.find(partChecksum);
    return it == ranges.end() ? nullptr : &it->second;
  }
};

// Creates <folder>/reassembled.zip and fills it with the new version's parts in order, hashing
// in the same pass. Returns the digest and the bytes written.
struct Concatenated {
  std::string sha256;
  int64_t bytes = 0;
};

// Start write-back of what was just written: the store's sync of the verified file then finds
// most pages on disk already, and the disk works while the rest is hashed.
constexpr int64_t kWriteBackStep = int64_t{64} << 20;

// The stored version for reading `shared` in place; none when the store keeps it in no local file
// or there is nothing to read (then a copy out of the store reports what is wrong).
Result<std::optional<StoredVersion>> ReadInPlace(const blob::Parts& shared, std::string_view checksum,
                                                 store::BlobStore& store) {
  if (shared.PartsList.empty()) return std::nullopt;
  if (auto s = CheckPartChecksums(shared.PartsList); !s) return Unexpected(s.error());
  auto file = store.OpenLocalFile(checksum);
  if (!file || !*file) return std::nullopt;
  StoredVersion stored{std::move(*file), std::string(checksum), {}};
  for (const auto& part : shared.PartsList) {
    if (part->End < part->Start) {
      return Unexpected(Errorf(store::kBadRange, "part %s has an inverted range", part->String()));
    }
    stored.ranges.try_emplace(part->Checksum, store::BlobPart{part->Start, part->End});
  }
  log::Debugf("Reading %d unchanged parts in place from the stored blob %s", shared.PartsList.size(),
              checksum);
  return stored;
}

Result<Concatenated> Concatenate(int out, const std::string& outPath,
                                 const std::vector<blob::PartPtr>& parts,
                                 const std::string& folder, const StoredVersion* stored) {
  blob::Sha256Pipeline digest;
  Concatenated result;
  int64_t writtenBack = 0;
  // Appends what `read` gives into a block until it gives 0; each block is written, then hashed.
  auto append = [&](auto&& read) -> Status {
    for (;;) {
      std::span<char> block = digest.Acquire();
      auto n = read(block);
      if (!n || *n == 0) {
        digest.Submit(block, 0);
        if (!n) return Unexpected(n.error());
        return {};
      }
      auto written = WriteAll(out, {block.data(), *n}, outPath);
      digest.Submit(block, *n);
      if (!written) return written;
      result.bytes += static_cast<int64_t>(*n);
      if (result.bytes - writtenBack >= kWriteBackStep) {
        (void)::sync_file_range(out, writtenBack, result.bytes - writtenBack,
                                SYNC_FILE_RANGE_WRITE);
        writtenBack = result.bytes;
      }
    }
  };
  for (const auto& part : parts) {
    const std::string path = PartPath(folder, part->Checksum);
    log::Debugf("Writing to New Part Path: %s", path);
    Status copied;
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
      (void)::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
      copied = append([&](std::span<char> block) { return ReadSome(in, block, path); });
      ::close(in);
    } else {
      int err = errno;
      const store::BlobPart* range = err == ENOENT && stored ? stored->Find(part->Checksum) : nullptr;
      if (range) {
        int64_t offset = range->Start;
        const int64_t end = range->End;
        copied = append([&](std::span<char> block) -> Result<size_t> {
          if (offset == end) return size_t{0};
          block = block.first(static_cast<size_t>(std::min<int64_t>(
              end - offset, static_cast<int64_t>(block.size()))));
          auto n = ReadSomeAt(stored->file.get(), block, offset, stored->checksum);
          if (n && *n == 0) {
            return Unexpected(Errorf(commons::kinds::kDataLoss,
                                     "stored blob %s ends at %d, before the end of part %s",
                                     stored->checksum, offset, part->String()));
          }
          if (n) offset += static_cast<int64_t>(*n);
          return n;
        });
      } else if (err == ENOENT) {
        log::Errorf("new part '%s' does not exists in the transaction folder", part->Checksum);
        return Unexpected(Errorf(commons::kinds::kNotFound,
                                 "new part '%s' does not exists in the transaction folder",
                                 part->Checksum));
      } else {
        return Unexpected(Errorf("failed to open new part path '%s' file: %w", path,
                                 SysError("open", path, err)));
      }
    }
    if (!copied) {
      return Unexpected(Errorf("failed to copy new part '%s' to the new assembled file: %w",
                               part->Checksum, copied.error()));
    }
  }
  result.sha256 = digest.Finish();
  return result;
}

Result<std::string> HashFile(const std::string& path, char* buf) {
  commons::osutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Unexpected(SysError("open", path, errno));
  commons::crypto::primitives::Sha256 digest;
  for (;;) {
    auto n = ReadSome(fd.get(), {buf, kBufferSize}, path);
    if (!n) return Unexpected(n.error());
    if (*n == 0) break;
    digest.Update(std::span<const char>(buf, *n));
  }
  return digest.HexSum();
}

}  // namespace

std::vector<std::vector<blob::PartPtr>> BatchParts(std::span<const blob::PartPtr> parts,
                                                   int64_t limit) {
  std::vector<std::vector<blob::PartPtr>> batches;
  std::vector<blob::PartPtr> open;
  int64_t counted = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const auto& part = parts[i];
    if (counted < limit) {
      open.push_back(part);
      if (last) {
        batches.push_back(std::move(open));
        break;
      }
      counted += part->End - part->Start;
      continue;
    }
    batches.push_back(std::move(open));
    open = {part};
    counted = 0;
    if (last) batches.push_back(std::move(open));
  }
  return batches;
}

Result<int64_t> CopyLocalParts(const commons::Context& ctx, const blob::Parts& shared,
                               std::string_view checksum, store::BlobStore& store,
                               const std::string& folder) {
  if (auto s = CheckPartChecksums(shared.PartsList); !s) return Unexpected(s.error());
  auto runner = tarvoskit::parallel::NewRunner(kLocalCopyWorkers, 1, /*fail_fast=*/true);
  const std::string existing(checksum);
  std::atomic<bool> produced{false};
  std::thread producer(utils::Guarded([&] {
    // Run() returns only after Done, so it must come whatever happens here.
    struct DoneAtExit {
      tarvoskit::parallel::Runner& runner;
      ~DoneAtExit() { runner.Done(); }
    } doneAtExit{*runner};
    for (auto& batch : BatchParts(shared.PartsList)) {
      auto added = runner->AddTask(
          [&ctx, &store, &folder, &existing, batch = std::move(batch)](int) -> Status {
            auto s = CopyBatch(ctx, batch, existing, store, folder);
            if (!s) log::Errorf("failed on doDownload %v", s.error());
            return s;
          });
      if (!added.status) return;  // a failed task stopped the runner
    }
    produced = true;
  }));
  runner->Run();
  producer.join();
  auto errors = runner->Errors();
  if (!errors.empty()) return Unexpected(errors.begin()->second);
  if (!produced) {
    return Unexpected(Errorf(commons::kinds::kInternal, "local copy ended before every batch ran"));
  }
  return shared.Size();
}

Result<std::string> Assemble(const commons::Context& ctx, const blob::BlobInfo& newVersion,
                             const blob::BlobInfo& existing, store::BlobStore& store,
                             const std::string& folder) {
  const blob::Parts none;
  const blob::Parts& newParts = newVersion.Parts ? *newVersion.Parts : none;
  if (auto s = CheckPartChecksums(newParts.PartsList); !s) return Unexpected(s.error());
  if (auto s = EnsureTxFolder(folder); !s) return Unexpected(s.error());

  int64_t localBytes = 0;
  std::optional<StoredVersion> stored;
  if (existing.Parts) {
    // Intersect sorts its receiver; the caller's record is left as it came.
    blob::Parts existingParts = *existing.Parts;
    blob::Parts shared = existingParts.Intersect(newParts);
    auto inPlace = ReadInPlace(shared, existing.Checksum, store);
    if (!inPlace) return Unexpected(inPlace.error());
    stored = std::move(*inPlace);
    if (stored) {
      localBytes = shared.Size();
    } else {
      auto copied = CopyLocalParts(ctx, shared, existing.Checksum, store, folder);
      if (!copied) {
        log::Errorf("Could not download local parts %v", copied.error());
        return Unexpected(copied.error());
      }
      localBytes = *copied;
    }
  }

  const std::string resultPath = folder + "/" + std::string(kReassembledName);
  int out = ::open(resultPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    Error err = SysError("open", resultPath, errno);
    ::unlink(resultPath.c_str());
    return Unexpected(Errorf("failed to open result file '%s': %w", resultPath, err));
  }
  auto drop = [&] {
    ::close(out);
    ::unlink(resultPath.c_str());
  };
  auto result = Concatenate(out, resultPath, newParts.PartsList, folder, stored ? &*stored : nullptr);
  if (!result) {
    drop();
    return Unexpected(result.error());
  }
  log::Infof("Copied total of %d bytes to the result file\n", result->bytes);
  // 0 of 0 bytes prints NaN, as a floating-point division gives.
  log::Infof("%d bytes from existing file (%.f%%)\n", localBytes,
             static_cast<double>(localBytes) / static_cast<double>(result->bytes) * 100);
  if (result->sha256 != newVersion.Checksum) {
    drop();
    // A part file whose content is not its name would fail every resume: find and drop it.
    for (const auto& name : RemoveCorruptParts(folder)) {
      log::Warnf("Deleted part file '%s' of '%s': its content has another SHA-256", name, folder);
    }
    return Unexpected(Errorf(commons::kinds::kDataLoss,
                             "computed binary checksum '%s' differs from passed checksum '%s'",
                             result->sha256, newVersion.Checksum));
  }
  if (::close(out) != 0) {
    Error err = SysError("close", resultPath, errno);
    ::unlink(resultPath.c_str());
    return Unexpected(err);
  }
  return resultPath;
}

std::vector<std::string> RemoveCorruptParts(const std::string& folder) {
  std::vector<std::string> removed;
  auto entries = ListFolder(folder);
  if (!entries) return removed;
  auto buf = NewBuffer();
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    if (!IsSha256Hex(name)) continue;
    const std::string path = folder + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto sum = HashFile(path, buf.get());
    if (!sum) {
      log::Warnf("Failed to check part file '%s': %v", path, sum.error());
      continue;
    }
    if (*sum == commons::stringutil::ToLowerAscii(name)) continue;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) removed.push_back(name);
  }
  return removed;
}

}  // namespace ferrant::transfer
