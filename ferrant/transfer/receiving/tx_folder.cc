#include "ferrant/transfer/receiving/tx_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/utils/osutil/fd.h"

namespace ferrant::transfer {
namespace {

using commons::Errorf;
using commons::Unexpected;
using commons::osutil::SysError;

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// 128 random bits: with O_EXCL on top, a name no other writer holds.
commons::Result<std::string> RandomName() {
  char bytes[16];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SysError("getrandom", "", errno));
    }
    got += static_cast<size_t>(n);
  }
  return commons::crypto::primitives::HexEncode({bytes, sizeof(bytes)}) + ".part";
}

}  // namespace

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string TxFolderPath(std::string_view txDir, std::string_view id) {
  return JoinPath(txDir, id);
}

std::string PartPath(std::string_view folder, std::string_view sha256) {
  return JoinPath(folder, sha256);
}

commons::Result<std::vector<FolderEntry>> ListFolder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return Unexpected(SysError("open", folder, errno));
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> holder(dir);
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return Unexpected(SysError("readdirent", folder, errno));
      return entries;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        isDir = S_ISDIR(st.st_mode);
      }
    }
    entries.push_back(FolderEntry{std::string(name), isDir});
  }
}

commons::Status EnsureTxFolder(const std::string& folder) {
  // create_directories makes missing parents too, with mode 0777 before the umask.
  std::error_code ec;
  std::string temp = JoinPath(folder, kTempDirName);
  std::filesystem::create_directories(temp, ec);
  if (ec) {
    return Unexpected(SysError("mkdir", temp, ec.value()));
  }
  return {};
}

TempPart::TempPart(TempPart&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)) {
  other.path_.clear();
}

TempPart& TempPart::operator=(TempPart&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempPart::~TempPart() { Discard(); }

commons::Status TempPart::Close() { return fd_.Close(path_); }

void TempPart::Discard() {
  fd_.reset();
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

commons::Result<TempPart> CreateTempPart(const std::string& folder) {
  std::string tempDir = JoinPath(folder, kTempDirName);
  bool ensured = false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto name = RandomName();
    if (!name) return Unexpected(name.error());
    std::string path = JoinPath(tempDir, *name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempPart(fd, std::move(path));
    int err = errno;
    if (err == EEXIST || err == EINTR) continue;
    // The folder is made on first use, and the clean-up may remove an idle one at any time.
    if (err == ENOENT && !ensured) {
      if (auto made = EnsureTxFolder(folder); !made) return Unexpected(made.error());
      ensured = true;
      continue;
    }
    return Unexpected(SysError("open", path, err));
  }
  return Unexpected(
      Errorf(commons::kinds::kInternal, "open %s: no unused temporary name found", tempDir));
}

commons::Status PublishPart(TempPart& temp, const std::string& folder, std::string_view sha256) {
  if (temp.path_.empty()) {
    return Unexpected(
        Errorf(commons::kinds::kFailedPrecondition, "publish part %s: no temporary file", sha256));
  }
  if (!IsSha256Hex(sha256)) {
    temp.Discard();
    return Unexpected(
        Errorf(commons::kinds::kInvalidArgument, "publish part: invalid part name %q", sha256));
  }
  if (auto closed = temp.Close(); !closed) {
    temp.Discard();
    return closed;
  }
  std::string target = PartPath(folder, sha256);
  if (::rename(temp.path_.c_str(), target.c_str()) != 0) {
    int err = errno;
    std::string source = temp.path_;
    temp.Discard();
    return Unexpected(SysError("rename", source + " " + target, err));
  }
  temp.path_.clear();
  return {};
}

}  // namespace ferrant::transfer
