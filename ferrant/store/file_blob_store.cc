// FileBlobStore: one file per blob in a local folder, named by the blob's checksum.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "commons/base/format.h"
#include "ferrant/blob/sha256.h"
#include "ferrant/log/service_logger.h"
#include "ferrant/store/blob_store.h"
#include "ferrant/utils/posix_io.h"

namespace ferrant::store {
namespace {

using commons::Context;
using commons::Error;
using commons::Errorf;
using commons::Result;
using commons::Status;
using commons::Unexpected;
using utils::ErrnoText;
using utils::ReadSome;
using utils::SysError;
using utils::WriteAll;

// Reads and writes go through the kernel in pieces of at most this size.
constexpr size_t kCopyChunk = size_t{1} << 20;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports what close says (a deferred write error shows up here).
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Result<Fd> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(SysError("open", path, errno));
  return Fd(fd);
}

// Reads a whole blob file from its current position.
class FileStream final : public ReadCloser {
 public:
  FileStream(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (!fd_)
      return Unexpected(
          Errorf(commons::kinds::kInvalidArgument, "read %s: file already closed", path_));
    if (buf.empty()) return size_t{0};
    return ReadSome(fd_.get(), buf.data(), std::min(buf.size(), kCopyChunk), path_);
  }
  Status Close() override {
    if (!fd_) return Unexpected(Errorf(commons::kinds::kInvalidArgument, "invalid argument"));
    if (fd_.Close() != 0) return Unexpected(SysError("close", path_, errno));
    return {};
  }

 private:
  Fd fd_;
  std::string path_;
};

// The ranges of one open blob file, read back to back with positional reads, so that nothing
// depends on the file's offset. A range reaching past the end gives the bytes that exist; an
// empty or inverted range gives none; a negative start is a read error when the stream gets there.
class FileMultiReaderCloser final : public ReadCloser {
 public:
  FileMultiReaderCloser(Fd fd, std::string path, std::vector<BlobPart> parts)
      : file_(std::move(fd)), path_(std::move(path)), parts_(std::move(parts)) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (!file_)
      return Unexpected(
          Errorf(commons::kinds::kInvalidArgument, "read %s: file already closed", path_));
    if (buf.empty()) return size_t{0};
    while (next_ < parts_.size()) {
      const BlobPart& part = parts_[next_];
      if (part.Start < 0) {
        return Unexpected(Errorf(kBadRange, "read %s: range [%d, %d) starts before the file", path_,
                                 part.Start, part.End));
      }
      // Start >= 0 and done_ <= End - Start, so neither sum nor difference can overflow.
      const int64_t pos = part.Start + done_;
      if (part.End <= pos) {
        Advance();
        continue;
      }
      const uint64_t left = static_cast<uint64_t>(part.End - pos);
      const size_t want = static_cast<size_t>(std::min<uint64_t>({left, buf.size(), kCopyChunk}));
      ssize_t n = ::pread(file_.get(), buf.data(), want, static_cast<off_t>(pos));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Unexpected(SysError("read", path_, errno));
      }
      if (n == 0) {  // past the end of the file
        Advance();
        continue;
      }
      done_ += n;
      return static_cast<size_t>(n);
    }
    return size_t{0};
  }

  Status Close() override {
    if (!file_) return Unexpected(Errorf(commons::kinds::kInvalidArgument, "invalid argument"));
    if (file_.Close() != 0) return Unexpected(SysError("close", path_, errno));
    return {};
  }

 private:
  void Advance() {
    ++next_;
    done_ = 0;
  }

  Fd file_;
  std::string path_;
  std::vector<BlobPart> parts_;
  size_t next_ = 0;
  int64_t done_ = 0;  // bytes of parts_[next_] already given
};

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string RandomHex() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    static std::atomic<uint64_t> fallback{0x9e3779b97f4a7c15ull};
    r = fallback.fetch_add(0x9e3779b97f4a7c15ull) ^ static_cast<uint64_t>(::getpid());
  }
  return commons::Sprintf("%016x", r);
}

// A file of this store's own in the blob folder: created exclusively, under a name that holds a
// "." and so is never a checksum. Unless committed, it is removed when the object goes; when the
// caller's source file was moved onto it, it is first put back where it came from.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir, std::string_view checksum) {
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0;; ++attempt) {
      TempFile t;
      t.path_ = commons::Sprintf("%s/.%s.%d-%d-%s.tmp", dir, checksum, ::getpid(),
                                 counter.fetch_add(1), RandomHex());
      int fd = ::open(t.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        t.fd_ = Fd(fd);
        t.owned_ = true;
        return t;
      }
      if (errno != EEXIST || attempt >= 8) return Unexpected(SysError("open", t.path_, errno));
    }
  }

  TempFile() = default;
  TempFile(TempFile&& o) noexcept
      : fd_(std::move(o.fd_)),
        path_(std::move(o.path_)),
        owned_(std::exchange(o.owned_, false)),
        movedFrom_(std::move(o.movedFrom_)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    fd_.Reset();
    if (!owned_) return;
    if (!movedFrom_.empty() && ::rename(path_.c_str(), movedFrom_.c_str()) == 0) return;
    ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  Fd& fd() { return fd_; }
  // The caller's file was renamed onto this name: give it back on failure.
  void HoldsSourceFrom(std::string source) { movedFrom_ = std::move(source); }
  void Commit() { owned_ = false; }

 private:
  Fd fd_;
  std::string path_;
  bool owned_ = false;
  std::string movedFrom_;
};

class FileBlobStore final : public BlobStore {
 public:
  explicit FileBlobStore(std::string basePath) : BasePath(std::move(basePath)) {}

  Result<FileInfoPtr> FileInfoByPath(const Context&, std::string_view,
                                     const PieceProcessor&) override {
    return FileInfoPtr();
  }

  Result<ReadCloserPtr> GetBinary(const Context&, std::string_view checksum) override {
    if (auto s = CheckChecksum(checksum); !s) return Unexpected(s.error());
    std::string path = BlobPath(checksum);
    auto fd = OpenRead(path);
    if (!fd) return Unexpected(fd.error());
    return std::make_unique<FileStream>(std::move(*fd), std::move(path));
  }

  Result<ReadCloserPtr> GetBinaryParts(const Context&, std::string_view checksum,
                                       std::span<const BlobPart> parts) override {
    if (auto s = CheckChecksum(checksum); !s) return Unexpected(s.error());
    std::string path = BlobPath(checksum);
    auto fd = OpenRead(path);
    if (!fd) return Unexpected(fd.error());
    return std::make_unique<FileMultiReaderCloser>(
        std::move(*fd), std::move(path), std::vector<BlobPart>(parts.begin(), parts.end()));
  }

  Result<ReadCloserPtr> GetBinaryPartsByPathOrChecksum(const Context& ctx,
                                                       std::string_view checksum, std::string_view,
                                                       std::span<const BlobPart> parts) override {
    return GetBinaryParts(ctx, checksum, parts);
  }

  Status StoreBinary(const Context& ctx, std::string_view checksum, std::string_view,
                     const std::string& localPath, SourceFile source) override;

  const std::string BasePath;

 private:
  std::string BlobPath(std::string_view checksum) const {
    return BasePath + "/" + std::string(checksum);
  }
  // Moves the handed-over source onto the temporary file and then into place. False when it
  // cannot be moved (another file system, say) and must be copied; the temporary file is then
  // still this store's own, empty file.
  Result<bool> MoveIntoPlace(const Fd& src, const struct stat& srcStat, const std::string& source,
                             TempFile& tmp, const std::string& dest);
  // Copies the source to the temporary file, checks that the copy has the checksum, syncs it and
  // renames it into place.
  Status CopyIntoPlace(const Context& ctx, const Fd& src, const struct stat& srcStat,
                       std::string_view checksum, const std::string& source, TempFile& tmp,
                       const std::string& dest);
};

Result<bool> FileBlobStore::MoveIntoPlace(const Fd& src, const struct stat& srcStat,
                                          const std::string& source, TempFile& tmp,
                                          const std::string& dest) {
  // A moved file takes the mode that a copy would have been created with.
  struct stat tmpStat;
  if (::fstat(tmp.fd().get(), &tmpStat) != 0)
    return Unexpected(SysError("stat", tmp.path(), errno));
  if (::rename(source.c_str(), tmp.path().c_str()) != 0) {
    log::ServiceLogger()->Debugfc(commons::Context::Background(),
                                  "Can't move %s into the blob store (%s); copying it", source,
                                  ErrnoText(errno));
    return false;
  }
  tmp.HoldsSourceFrom(source);
  tmp.fd().Reset();  // the empty file it named is gone
  struct stat moved;
  if (::lstat(tmp.path().c_str(), &moved) != 0)
    return Unexpected(SysError("stat", tmp.path(), errno));
  if (moved.st_dev != srcStat.st_dev || moved.st_ino != srcStat.st_ino) {
    return Unexpected(Errorf("%s was replaced while it was being stored", source));
  }
  if (::fchmod(src.get(), tmpStat.st_mode & 07777) != 0) {
    return Unexpected(SysError("chmod", tmp.path(), errno));
  }
  if (::fsync(src.get()) != 0) return Unexpected(SysError("sync", tmp.path(), errno));
  if (::rename(tmp.path().c_str(), dest.c_str()) != 0) {
    return Unexpected(SysError("rename", tmp.path(), errno));
  }
  tmp.Commit();
  return true;
}

// Copies a regular file inside the kernel, which is several times faster than a copy through a
// buffer. False, with nothing written, when the kernel cannot copy between these two files.
Result<bool> KernelCopy(const Context& ctx, int src, const std::string& source, TempFile& tmp) {
  int64_t total = 0;
  for (;;) {
    if (auto s = ctx.Check(); !s) return Unexpected(s.error());
    ssize_t n = ::copy_file_range(src, nullptr, tmp.fd().get(), nullptr, size_t{1} << 30, 0);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (total == 0 && (err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP ||
                         err == EBADF || err == EPERM)) {
        return false;
      }
      return Unexpected(Errorf("copy %s to %s: %s", source, tmp.path(), ErrnoText(err)));
    }
    if (n == 0) return true;
    total += n;
  }
}

Status FileBlobStore::CopyIntoPlace(const Context& ctx, const Fd& src, const struct stat& srcStat,
                                    std::string_view checksum, const std::string& source,
                                    TempFile& tmp, const std::string& dest) {
  std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
  blob::Sha256 digest;
  bool copied = false;
  if (S_ISREG(srcStat.st_mode)) {
    auto r = KernelCopy(ctx, src.get(), source, tmp);
    if (!r) return Unexpected(r.error());
    copied = *r;
  }
  if (copied) {
    // Check what was written, not the source, which the caller still owns.
    for (off_t off = 0;;) {
      if (auto s = ctx.Check(); !s) return s;
      ssize_t n = ::pread(tmp.fd().get(), buffer.get(), kCopyChunk, off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Unexpected(SysError("read", tmp.path(), errno));
      }
      if (n == 0) break;
      digest.Update(std::span<const char>(buffer.get(), static_cast<size_t>(n)));
      off += n;
    }
  } else {
    for (;;) {
      if (auto s = ctx.Check(); !s) return s;
      ssize_t n = ::read(src.get(), buffer.get(), kCopyChunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Unexpected(SysError("read", source, errno));
      }
      if (n == 0) break;
      digest.Update(std::span<const char>(buffer.get(), static_cast<size_t>(n)));
      if (auto s = WriteAll(tmp.fd().get(), buffer.get(), static_cast<size_t>(n), tmp.path()); !s) {
        return s;
      }
    }
  }
  // A source that ended early (a writer that died) must not become the blob.
  std::string sum = digest.HexSum();
  std::string want(checksum);
  std::transform(want.begin(), want.end(), want.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (sum != want) {
    return Unexpected(
        Errorf(commons::kinds::kDataLoss, "content of %s has the SHA-256 %s", source, sum));
  }
  if (::fsync(tmp.fd().get()) != 0) return Unexpected(SysError("sync", tmp.path(), errno));
  if (tmp.fd().Close() != 0) return Unexpected(SysError("close", tmp.path(), errno));
  if (::rename(tmp.path().c_str(), dest.c_str()) != 0) {
    return Unexpected(SysError("rename", tmp.path(), errno));
  }
  tmp.Commit();
  return {};
}

Status FileBlobStore::StoreBinary(const Context& ctx, std::string_view checksum, std::string_view,
                                  const std::string& localPath, SourceFile source) {
  if (auto s = CheckChecksum(checksum); !s) return s;
  auto src = OpenRead(localPath);
  if (!src) {
    return Unexpected(
        Errorf("failed to open file '%s' to store in binary store: %w", localPath, src.error()));
  }
  auto fail = [&](const Error& cause) {
    return Unexpected(
        Errorf("failed to copy binary with checksum '%s' to blob store: %w", checksum, cause));
  };
  const std::string dest = BlobPath(checksum);
  auto tmp = TempFile::Create(BasePath, checksum);
  if (!tmp) return fail(tmp.error());

  bool moved = false;
  struct stat srcStat;
  if (::fstat(src->get(), &srcStat) != 0) return fail(SysError("stat", localPath, errno));
  if (source == SourceFile::kHandOver && S_ISREG(srcStat.st_mode)) {
    auto r = MoveIntoPlace(*src, srcStat, localPath, *tmp, dest);
    if (!r) return fail(r.error());
    moved = *r;
  }
  if (!moved) {
    if (auto s = CopyIntoPlace(ctx, *src, srcStat, checksum, localPath, *tmp, dest); !s) {
      return fail(s.error());
    }
  }
  SyncDir(BasePath);
  return {};
}

}  // namespace

BlobStorePtr NewFileBlobStore(std::string basePath) {
  return std::make_unique<FileBlobStore>(std::move(basePath));
}

}  // namespace ferrant::store
