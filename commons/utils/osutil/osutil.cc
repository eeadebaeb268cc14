#include "commons/utils/osutil/osutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "commons/utils/osutil/fd.h"

namespace commons::osutil {
namespace {

constexpr std::string_view kTempPrefix = "tmp-atomic-write";
constexpr int kTempNameAttempts = 10000;

// The folder that holds `path`; "." for a bare name.
std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string SystemTempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

uint32_t RandomNumber() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint32_t>(engine());
}

struct TempFile {
  UniqueFd fd;
  std::string path;
};

// An exclusive, owner-only file named kTempPrefix + random digits in `dir`.
Result<TempFile> CreateTemp(const std::string& dir) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string path = dir + "/" + std::string(kTempPrefix) + std::to_string(RandomNumber());
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return TempFile{std::move(fd), std::move(path)};
    if (errno != EEXIST) {
      return Unexpected(SysError("createtemp", dir + "/" + std::string(kTempPrefix) + "*", errno));
    }
  }
  return Unexpected(SysError("createtemp", dir + "/" + std::string(kTempPrefix) + "*", EEXIST));
}

Status SystemRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Unexpected(SysError("rename", from + " " + to, errno));
  }
  return {};
}

// The copy fallback: writes the content over the target, then cuts what is left of the old one.
// Not atomic; used only when the temporary file cannot be renamed into place. The mode is set
// before any byte is written, since an existing target keeps its own mode through open().
Status renameCrossDevice(const std::string& from, const std::string& to, mode_t perm) {
  auto content = io::ReadFile(from);
  if (!content) return Unexpected(content.error());
  UniqueFd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, perm));
  if (!fd) return Unexpected(SysError("open", to, errno));
  if (::fchmod(fd.get(), perm) != 0) return Unexpected(SysError("chmod", to, errno));
  Status written = io::WriteAll(fd.get(), *content, to);
  if (written && ::ftruncate(fd.get(), static_cast<off_t>(content->size())) != 0) {
    written = Unexpected(SysError("truncate", to, errno));
  }
  if (written && ::fsync(fd.get()) != 0) written = Unexpected(SysError("sync", to, errno));
  if (Status closed = fd.Close(to); !closed && written) written = std::move(closed);
  return written;
}

class Cleanup {
 public:
  Cleanup(const Context& ctx, log::Logger& logger, TempFile& temp)
      : ctx_(ctx), logger_(logger), temp_(temp) {}
  ~Cleanup() { closeAndDeleteFileQuietly(); }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  // A closed descriptor is gone, so a second close is skipped rather than reported.
  void closeFileQuietly() {
    if (Status closed = temp_.fd.Close(temp_.path); !closed) {
      logger_.Tracefc(ctx_, "Failed closing file: %s error: %+v", temp_.path, closed.error());
    }
  }

 private:
  void deleteFileQuietly() {
    logger_.Tracefc(ctx_, "Deleting file: %s if exists", temp_.path);
    if (::unlink(temp_.path.c_str()) != 0 && errno != ENOENT) {
      Error err = SysError("remove", temp_.path, errno);
      logger_.Tracefc(ctx_, "Failed removing file: %s error: %+v", temp_.path, err);
    }
  }

  void closeAndDeleteFileQuietly() {
    closeFileQuietly();
    deleteFileQuietly();
  }

  const Context& ctx_;
  log::Logger& logger_;
  TempFile& temp_;
};

}  // namespace

std::string FileModeString(mode_t perm) {
  static constexpr char kRwx[] = "rwxrwxrwx";
  std::string out = "-";
  for (int i = 0; i < 9; ++i) {
    out.push_back((perm & (1u << (8 - i))) != 0 ? kRwx[i] : '-');
  }
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

AtomicWriteFileHelper::AtomicWriteFileHelper(log::LoggerPtr logger, RenameFunc rename,
                                             TempPlacement placement)
    : logger_(logger ? std::move(logger) : log::NilLogger()),
      rename_(rename ? std::move(rename) : RenameFunc(SystemRename)),
      placement_(placement) {}

Status AtomicWriteFileHelper::WriteFile(const Context& ctx, const std::string& path,
                                        std::string_view data, mode_t perm) const {
  perm &= 0777;
  const std::string prefix = Sprintf("failed performing atomic write to file: '%s'", path);

  // Beside the target, so that the rename stays on one file system.
  const std::string dir = ParentDir(path);
  auto created = CreateTemp(dir);
  if (!created && placement_ == TempPlacement::kBesideTargetOrSystemTemp) {
    logger_->Tracefc(ctx, "Could not create temp file in %s: %+v", dir, created.error());
    created = CreateTemp(SystemTempDir());
  }
  if (!created) {
    return Unexpected(Errorf("%s; failed creating temp file '%s'; error: %+v", prefix, kTempPrefix,
                             created.error()));
  }
  TempFile temp = std::move(*created);
  Cleanup cleanup(ctx, *logger_, temp);
  logger_->Tracefc(ctx, "Created temp file: %s", temp.path);

  if (auto s = io::WriteAll(temp.fd.get(), data, temp.path); !s) {
    return Unexpected(
        Errorf("%s; failed writing to temp file '%s'; error: %+v", prefix, temp.path, s.error()));
  }
  // Mode and owner go on before the rename, so the target never shows the owner-only bits.
  if (::fchmod(temp.fd.get(), perm) != 0) {
    Error err = SysError("chmod", temp.path, errno);
    logger_->Errorfc(ctx, "Failed changing file '%s' mode to '%s': %v", path, FileModeString(perm),
                     err);
  }
  struct stat target;
  if (::stat(path.c_str(), &target) == 0 &&
      (target.st_uid != ::geteuid() || target.st_gid != ::getegid()) &&
      ::fchown(temp.fd.get(), target.st_uid, target.st_gid) != 0) {
    Error err = SysError("chown", temp.path, errno);
    logger_->Tracefc(ctx, "Failed keeping the owner of file '%s': %v", path, err);
  }
  // Without the flush a crash soon after the rename can leave an empty target.
  if (::fsync(temp.fd.get()) != 0) {
    Error err = SysError("sync", temp.path, errno);
    return Unexpected(
        Errorf("%s; failed writing to temp file '%s'; error: %+v", prefix, temp.path, err));
  }
  cleanup.closeFileQuietly();

  if (auto s = atomicRenameFile(ctx, temp.path, path, perm); !s) {
    return Unexpected(Errorf("%s; failed renaming file '%s' to '%s'. error: %+v", prefix, temp.path,
                             path, s.error()));
  }
  logger_->Tracefc(ctx, "Successfully performed atomic write to file: %s", path);
  return {};
}

Status AtomicWriteFileHelper::atomicRenameFile(const Context& ctx, const std::string& from,
                                               const std::string& to, mode_t perm) const {
  logger_->Tracefc(ctx, "Renaming file '%s' to '%s'", from, to);
  if (auto renamed = rename_(from, to); !renamed) {
    logger_->Tracefc(ctx,
                     "Failed performing cross-device rename '%s' to '%s', falling back to "
                     "copy/delete instead",
                     from, to);
    return renameCrossDevice(from, to, perm);
  }
  // The rename is durable only once the folder's entry is on disk.
  const std::string dir = ParentDir(to);
  if (UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd) {
    if (::fsync(dir_fd.get()) != 0 && errno != EINVAL) {
      Error err = SysError("sync", dir, errno);
      logger_->Errorfc(ctx, "Failed syncing folder '%s': %v", dir, err);
    }
  }
  return {};
}

}  // namespace commons::osutil
