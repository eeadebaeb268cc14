// FileBlobStore: one file per blob in a local folder, named by the blob's checksum.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commons/base/format.h"
#include "commons/crypto/sha256.h"
#include "commons/io/fd_io.h"
#include "commons/utils/osutil/fd.h"
#include "commons/utils/stringutil/stringutil.h"
#include "ferrant/log/service_logger.h"
#include "ferrant/store/blob_store.h"

namespace ferrant::store {
namespace {

using commons::Context;
using commons::Error;
using commons::Errorf;
using commons::Result;
using commons::Status;
using commons::Unexpected;
using commons::osutil::ErrnoText;
using commons::osutil::SysError;
using commons::osutil::UniqueFd;

// Reads and writes go through the kernel in pieces of at most this size.
constexpr size_t kCopyChunk = size_t{1} << 20;

Result<UniqueFd> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(SysError("open", path, errno));
  return UniqueFd(fd);
}

// Reads a whole blob file from its current position.
class FileStream final : public ReadCloser, public commons::io::FileBacked {
 public:
  FileStream(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (!fd_)
      return Unexpected(
          Errorf(commons::kinds::kInvalidArgument, "read %s: file already closed", path_));
    if (buf.empty()) return size_t{0};
    return commons::io::ReadSome(fd_.get(), buf.first(std::min(buf.size(), kCopyChunk)), path_);
  }
  Status Close() override {
    if (!fd_) return Unexpected(Errorf(commons::kinds::kInvalidArgument, "invalid argument"));
    return fd_.Close(path_);
  }
  int FileDescriptor() const override { return fd_.get(); }
  std::string_view FileName() const override { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
};

// The ranges of one open blob file, read back to back with positional reads, so that nothing
// depends on the file's offset. A range reaching past the end gives the bytes that exist; an
// empty or inverted range gives none; a negative start is a read error when the stream gets there.
class FileMultiReaderCloser final : public ReadCloser {
 public:
  FileMultiReaderCloser(UniqueFd fd, std::string path, std::vector<BlobPart> parts)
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
      auto n = commons::io::ReadSomeAt(file_.get(), buf.first(want), pos, path_);
      if (!n) return Unexpected(n.error());
      if (*n == 0) {  // past the end of the file
        Advance();
        continue;
      }
      done_ += static_cast<int64_t>(*n);
      return *n;
    }
    return size_t{0};
  }

  Status Close() override {
    if (!file_) return Unexpected(Errorf(commons::kinds::kInvalidArgument, "invalid argument"));
    return file_.Close(path_);
  }

 private:
  void Advance() {
    ++next_;
    done_ = 0;
  }

  UniqueFd file_;
  std::string path_;
  std::vector<BlobPart> parts_;
  size_t next_ = 0;
  int64_t done_ = 0;  // bytes of parts_[next_] already given
};

void SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

std::string RandomHex() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    static std::atomic<uint64_t> fallback{0x9e3779b97f4a7c15ull};
    r = fallback.fetch_add(0x9e3779b97f4a7c15ull) ^ static_cast<uint64_t>(::getpid());
  }
  return commons::Sprintf("%016x", r);
}

// A process that is killed while it stores a blob leaves its temporary file behind. Whoever holds
// a temporary file keeps an exclusive lock on the file under its name for as long as it lives, and
// the kernel drops the lock with the process; so a store that opens the folder removes the
// temporary files it can lock and no other. Where the file system has no such locks nothing is
// locked and nothing is removed.
constexpr std::string_view kTempSuffix = ".tmp";

// False only when another holder has the lock.
bool LockForLife(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

bool NamesFile(const std::string& path, int fd) {
  struct stat byName, byFd;
  return ::lstat(path.c_str(), &byName) == 0 && ::fstat(fd, &byFd) == 0 &&
         byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino;
}

// Non-empty and every character passes (std::isdigit or std::isxdigit).
bool AllOf(std::string_view s, int (*pred)(int)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [pred](char c) {
    return pred(static_cast<unsigned char>(c)) != 0;
  });
}

// ".<checksum>.<pid>-<counter>-<16 hex digits>.tmp", as TempFile::Create names its files.
bool IsTempName(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kTempSuffix)) return false;
  name.remove_prefix(1);
  name.remove_suffix(kTempSuffix.size());
  size_t dot = name.find('.');
  if (dot == std::string_view::npos || !CheckChecksum(name.substr(0, dot))) return false;
  std::string_view rest = name.substr(dot + 1);
  size_t a = rest.find('-');
  size_t b = a == std::string_view::npos ? a : rest.find('-', a + 1);
  if (b == std::string_view::npos) return false;
  return AllOf(rest.substr(0, a), ::isdigit) && AllOf(rest.substr(a + 1, b - a - 1), ::isdigit) &&
         rest.size() - b - 1 == 16 && AllOf(rest.substr(b + 1), ::isxdigit);
}

// Removes the temporary files in `dir` that no living process holds.
void RemoveStaleTempFiles(const std::string& dir) {
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return;  // no folder yet: every store into it fails anyway
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(listing)) {
    if (IsTempName(e->d_name)) stale.emplace_back(e->d_name);
  }
  ::closedir(listing);
  bool removed = false;
  for (const auto& name : stale) {
    UniqueFd fd(::openat(dirFd.get(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // held, or no locks here
    if (::unlinkat(dirFd.get(), name.c_str(), 0) != 0) continue;
    removed = true;
    log::ServiceLogger()->Infofc(Context::Background(),
                                 "Removed %s/%s, left by a store that did not finish", dir, name);
  }
  if (removed) (void)::fsync(dirFd.get());
}

// For crash tests: with FERRANT_TEST_STORE_HOLD naming a file, a store whose temporary file holds
// the finished blob creates that file and waits, up to a minute, while it exists. Unset, as it is
// in production, it costs one look-up.
void HoldForTest() {
  const char* marker = std::getenv("FERRANT_TEST_STORE_HOLD");
  if (marker == nullptr || *marker == '\0') return;
  UniqueFd created(::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (::access(marker, F_OK) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A file of this store's own in the blob folder: created exclusively, under a name that holds a
// "." and so is never a checksum, and locked (above). Unless put in place, it is removed when the
// object goes; when the caller's source file was moved onto it, it is first put back where it
// came from.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir, std::string_view checksum) {
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0;; ++attempt) {
      TempFile t;
      t.path_ = commons::Sprintf("%s/.%s.%d-%d-%s.tmp", dir, checksum, ::getpid(),
                                 counter.fetch_add(1), RandomHex());
      t.fd_.reset(::open(t.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (!t.fd_) {
        if (errno != EEXIST || attempt >= 8) return Unexpected(SysError("open", t.path_, errno));
        continue;
      }
      // Until the lock is taken, a store opening the folder may take the new file for one left
      // by a killed process and remove it; then this name is given up.
      if (LockForLife(t.fd_.get()) && NamesFile(t.path_, t.fd_.get())) {
        t.owned_ = true;
        return t;
      }
      if (attempt >= 8) return Unexpected(Errorf("%s was removed while it was created", t.path_));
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
    fd_.reset();
    if (!owned_) return;
    if (!movedFrom_.empty() && ::rename(path_.c_str(), movedFrom_.c_str()) == 0) return;
    ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  UniqueFd& fd() { return fd_; }
  // The caller's file was renamed onto this name: give it back on failure.
  void HoldsSourceFrom(std::string source) { movedFrom_ = std::move(source); }
  // Renames the file to `dest`. The descriptor stays open, and so the lock held, until then.
  Status PutInPlace(const std::string& dest) {
    HoldForTest();
    if (::rename(path_.c_str(), dest.c_str()) != 0) {
      return Unexpected(SysError("rename", path_, errno));
    }
    owned_ = false;
    return {};
  }

 private:
  UniqueFd fd_;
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

  Result<UniqueFd> OpenLocalFile(std::string_view checksum) override {
    if (auto s = CheckChecksum(checksum); !s) return Unexpected(s.error());
    return OpenRead(BlobPath(checksum));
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
  Result<bool> MoveIntoPlace(const UniqueFd& src, const struct stat& srcStat,
                             const std::string& source, TempFile& tmp, const std::string& dest);
  // Copies the source to the temporary file, checks that the copy has the checksum, syncs it and
  // renames it into place.
  Status CopyIntoPlace(const Context& ctx, const UniqueFd& src, const struct stat& srcStat,
                       std::string_view checksum, const std::string& source, TempFile& tmp,
                       const std::string& dest);
};

Result<bool> FileBlobStore::MoveIntoPlace(const UniqueFd& src, const struct stat& srcStat,
                                          const std::string& source, TempFile& tmp,
                                          const std::string& dest) {
  // A moved file takes the mode that a copy would have been created with.
  struct stat tmpStat;
  if (::fstat(tmp.fd().get(), &tmpStat) != 0)
    return Unexpected(SysError("stat", tmp.path(), errno));
  // The lock goes with the file under its new name; another holder means another store of this
  // very file, which then gets a copy.
  if (!LockForLife(src.get())) return false;
  if (::rename(source.c_str(), tmp.path().c_str()) != 0) {
    log::ServiceLogger()->Debugfc(commons::Context::Background(),
                                  "Can't move %s into the blob store (%s); copying it", source,
                                  ErrnoText(errno));
    return false;
  }
  tmp.HoldsSourceFrom(source);
  tmp.fd().reset();  // the empty file it named is gone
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
  if (auto s = tmp.PutInPlace(dest); !s) return Unexpected(s.error());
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
      return Unexpected(SysError("copy", source + " to " + tmp.path(), err));
    }
    if (n == 0) return true;
    total += n;
  }
}

Status FileBlobStore::CopyIntoPlace(const Context& ctx, const UniqueFd& src,
                                    const struct stat& srcStat, std::string_view checksum,
                                    const std::string& source, TempFile& tmp,
                                    const std::string& dest) {
  std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
  const std::span<char> buf(buffer.get(), kCopyChunk);
  commons::crypto::primitives::Sha256 digest;
  bool copied = false;
  if (S_ISREG(srcStat.st_mode)) {
    auto r = KernelCopy(ctx, src.get(), source, tmp);
    if (!r) return Unexpected(r.error());
    copied = *r;
  }
  if (copied) {
    // Check what was written, not the source, which the caller still owns.
    for (int64_t off = 0;;) {
      if (auto s = ctx.Check(); !s) return s;
      auto n = commons::io::ReadSomeAt(tmp.fd().get(), buf, off, tmp.path());
      if (!n) return Unexpected(n.error());
      if (*n == 0) break;
      digest.Update(buf.first(*n));
      off += static_cast<int64_t>(*n);
    }
  } else {
    for (;;) {
      if (auto s = ctx.Check(); !s) return s;
      auto n = commons::io::ReadSome(src.get(), buf, source);
      if (!n) return Unexpected(n.error());
      if (*n == 0) break;
      digest.Update(buf.first(*n));
      if (auto s = commons::io::WriteAll(tmp.fd().get(), {buffer.get(), *n}, tmp.path()); !s) {
        return s;
      }
    }
  }
  // A source that ended early (a writer that died) must not become the blob.
  std::string sum = digest.HexSum();
  if (sum != commons::stringutil::ToLowerAscii(checksum)) {
    return Unexpected(
        Errorf(commons::kinds::kDataLoss, "content of %s has the SHA-256 %s", source, sum));
  }
  if (::fsync(tmp.fd().get()) != 0) return Unexpected(SysError("sync", tmp.path(), errno));
  return tmp.PutInPlace(dest);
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
  RemoveStaleTempFiles(basePath);
  return std::make_unique<FileBlobStore>(std::move(basePath));
}

}  // namespace ferrant::store
