#include "p2p/tracker/client/config/file/file_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "commons/sysenv/home/home.h"
#include "commons/utils/osutil/fd.h"
#include "commons/utils/osutil/osutil.h"

namespace p2p::tracker::client::config::file {
namespace {

using p2p::common::config::P2p;

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kBackupMode = 0644;

int64_t SystemNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class FileServiceImpl final : public Service {
 public:
  FileServiceImpl(commons::log::LoggerPtr logger, std::string folder, NowMillisFunc now)
      : logger_(std::move(logger)),
        folder_(std::move(folder)),
        peerBootstrapPath_(folder_ + "/" + std::string(kBootstrapFileName)),
        now_(now ? std::move(now) : NowMillisFunc(SystemNowMillis)) {}

  commons::Result<std::optional<P2p>> LoadAndRename(const commons::Context& ctx) override {
    if (auto s = commons::home::EnsureDirExists(folder_, kFolderMode); !s) {
      return commons::Unexpected(s.error());
    }
    if (!commons::osutil::Exists(peerBootstrapPath_)) {
      logger_->Infofc(ctx, "Bootstrap file was not found in path %s", peerBootstrapPath_);
      return std::optional<P2p>();
    }
    logger_->Infofc(ctx, "Loading bootstrap file %s", peerBootstrapPath_);
    auto parsed = p2p::common::config::Parse(ctx, *logger_, peerBootstrapPath_);
    if (!parsed) return commons::Unexpected(std::move(parsed).error());
    if (auto s = Rename(ctx); !s) return commons::Unexpected(s.error());
    return std::optional<P2p>(std::move(*parsed));
  }

  commons::Status Rename(const commons::Context& ctx) override {
    const std::string target =
        commons::Sprintf("%s/peer.config.bootstrap.%d.yaml", folder_, now_());
    logger_->Infofc(ctx, "Renaming bootstrap file: %s -> %s", peerBootstrapPath_, target);
    if (std::rename(peerBootstrapPath_.c_str(), target.c_str()) != 0) {
      return commons::Unexpected(
          commons::osutil::SysError("rename", peerBootstrapPath_ + " " + target, errno));
    }
    return {};
  }

  commons::Status SaveConfigBackupFile(const commons::Context& ctx, int64_t revision,
                                       std::string_view bytes) override {
    const std::string path = commons::Sprintf("%s/peer.config.%d.yaml", folder_, revision);
    logger_->Infofc(ctx, "Saving existing config of revision %d in backup file %s", revision, path);
    return writeFile(path, bytes);
  }

 private:
  // Truncates an existing file; the mode is set again since an old file may have another.
  static commons::Status writeFile(const std::string& path, std::string_view bytes) {
    commons::osutil::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kBackupMode));
    if (!fd) return commons::Unexpected(commons::osutil::SysError("open", path, errno));
    if (::fchmod(fd.get(), kBackupMode) != 0) {
      return commons::Unexpected(commons::osutil::SysError("chmod", path, errno));
    }
    if (auto s = commons::io::WriteAll(fd.get(), bytes, path); !s) return s;
    return fd.Close(path);
  }

  const commons::log::LoggerPtr logger_;
  const std::string folder_;
  const std::string peerBootstrapPath_;
  const NowMillisFunc now_;
};

}  // namespace

ServicePtr NewService(const p2p::common::LoggerBearer& bearer, const std::string& etcDir,
                      NowMillisFunc now) {
  return std::make_shared<FileServiceImpl>(bearer.GetLogger("peer-config-file-service"),
                                           etcDir + "/" + std::string(kPeerConfigFolder),
                                           std::move(now));
}

}  // namespace p2p::tracker::client::config::file
