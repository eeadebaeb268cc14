#include "p2p/client/peer/watch_folder/folder_watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "commons/base/channel.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/utils/osutil/fd.h"
#include "p2p/client/peer/watch_folder/poller.h"
#include "p2p/client/storage/file/file_state.h"
#include "p2p/client/storage/file/state_file.h"
#include "p2p/client/util/unique_queue.h"
#include "p2p/common/sanitize_wrapper/sanitize_wrapper.h"

namespace p2p::client::peer::watch_folder {
namespace {

using commons::Context;
using storage::file::FileState;
using storage::file::FileStatus;

constexpr size_t kChangeQueueSlots = 100;
constexpr commons::Duration kMinPollPeriod = std::chrono::milliseconds(50);

// Runs a task body so that nothing escapes its thread.
template <class Fn>
void RunGuarded(commons::log::Logger& logger, const Context& ctx, Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logger.Errorfc(ctx, "Folder watcher task ended: %s", e.what());
  } catch (...) {
    logger.Errorfc(ctx, "Folder watcher task ended");
  }
}

class FolderWatcherImpl final : public FolderWatcher,
                                public std::enable_shared_from_this<FolderWatcherImpl> {
 public:
  FolderWatcherImpl(config::ServicePtr configService, commons::log::LoggerPtr logger,
                    storage::file::BitfieldStorageServicePtr bitfieldStorage,
                    tracker::TrackerServicePtr trackerService, key::ServicePtr keyService)
      : config_(std::move(configService)),
        logger_(std::move(logger)),
        sanitizedWatchFolder_(common::sanitize_wrapper::Path(
                                  config_->GetConfig()->GetStaticConfig()->GetWatchFolder()) +
                              "/"),
        store_(std::move(bitfieldStorage)),
        tracker_(std::move(trackerService)),
        keys_(std::move(keyService)) {}

  Closer WatcherForWatchFolder(const Context& ctx) override;

  // One running watcher: its three tasks and what they share. Stop (or destruction) ends them.
  class Run {
   public:
    Run(std::shared_ptr<const FolderWatcherImpl> owner, const Context& ctx)
        : owner_(std::move(owner)),
          queue_(kChangeQueueSlots),
          poller_(NewPollingWatcher()),
          events_(commons::WithCancel(commons::WithoutCancel(ctx))),
          worker_(commons::WithCancel(ctx)) {}
    ~Run() { Stop(); }

    void StartWorker(commons::Duration interval) {
      workerTask_ = std::thread([this, interval] {
        RunGuarded(*owner_->logger_, workerCtx_, [&] { WorkerLoop(interval); });
      });
    }
    void StartEvents() {
      eventTask_ = std::thread(
          [this] { RunGuarded(*owner_->logger_, eventCtx_, [&] { EventLoop(); }); });
    }
    PollingWatcher& Poller() { return *poller_; }

    void Stop() {
      std::lock_guard lock(stopMutex_);
      // Polling first, so no event waits for the event task; then the tasks that call out.
      poller_->Close();
      events_.second();
      if (eventTask_.joinable()) eventTask_.join();
      worker_.second();
      if (workerTask_.joinable()) workerTask_.join();
    }

   private:
    void EventLoop();
    void HandleEvent(const WatchEvent& event);
    // The file at `path` (sanitised; `rawPath` as the watcher saw it) is gone: its record is
    // forgotten and the tracker told.
    void Forget(const std::string& path, const std::string& rawPath);
    void WorkerLoop(commons::Duration interval);
    void UpdateStateForFile(const std::string& path, const std::string& queuedName);
    bool IsDownloadingOrError(const std::string& path, const std::string& name);

    const std::shared_ptr<const FolderWatcherImpl> owner_;
    util::UniqueQueue<std::string> queue_;  // sanitised path -> the store's name for it, or ""
    const PollingWatcherPtr poller_;
    // Each task's context (the closer ends it) with its cancel.
    const std::pair<Context, commons::CancelFunc> events_, worker_;
    const Context& eventCtx_ = events_.first;
    const Context& workerCtx_ = worker_.first;
    std::thread eventTask_, workerTask_;
    std::mutex stopMutex_;
  };

  // The name of a sanitised path: the path less the watch folder prefix (the whole path when it
  // lies elsewhere).
  std::string NameOf(const std::string& path) const {
    return path.starts_with(sanitizedWatchFolder_) ? path.substr(sanitizedWatchFolder_.size())
                                                   : path;
  }

  const config::ServicePtr config_;
  const commons::log::LoggerPtr logger_;
  const std::string sanitizedWatchFolder_;
  const storage::file::BitfieldStorageServicePtr store_;
  const tracker::TrackerServicePtr tracker_;
  const key::ServicePtr keys_;
};

Closer FolderWatcherImpl::WatcherForWatchFolder(const Context& ctx) {
  const config::ClientConfigPtr config = config_->GetConfig();
  const std::string folder = config->GetStaticConfig()->GetWatchFolder();

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    logger_->Panicfc(ctx, "Could not create watch folder %s. %+v", folder,
                     commons::osutil::SysError("mkdir", folder, ec.value()));
  }

  // Read once: a managed change of the interval applies from the next start.
  const commons::Duration interval = config->GetWatchFolderScanInterval();
  const commons::Duration period = std::max<commons::Duration>(interval / 4, kMinPollPeriod);

  // Owned by the closer; a panic below destroys it, which ends the tasks already started.
  auto run = std::make_shared<Run>(shared_from_this(), ctx);
  run->StartWorker(interval);
  run->StartEvents();
  if (auto st = run->Poller().AddRecursive(folder); !st) {
    logger_->Panicfc(ctx, "Could not watch folder %s. %+v", folder, st.error());
  }
  if (auto st = run->Poller().Start(period); !st) {
    logger_->Panicfc(ctx, "Critical error couldn't watch folder %+v", st.error());
  }
  return [run](const Context&) { run->Stop(); };
}

void FolderWatcherImpl::Run::EventLoop() {
  commons::log::Logger& logger = *owner_->logger_;
  for (;;) {
    auto received = poller_->Events().Recv(eventCtx_);
    if (!received) return;  // stopped
    if (!*received) {
      logger.Warningfc(eventCtx_, "Watching error: %+v", received->error());
      continue;
    }
    HandleEvent(**received);
  }
}

void FolderWatcherImpl::Run::HandleEvent(const WatchEvent& event) {
  const std::string statePath = owner_->config_->GetConfig()->GetStaticConfig()->GetStateFilePath();
  // The store's own saves go through a temporary file beside the state file.
  if (event.isDir || event.path == statePath ||
      event.path == storage::file::StateFileTempPath(statePath)) {
    return;
  }
  const std::string path = common::sanitize_wrapper::Path(event.path);
  switch (event.op) {
    case WatchOp::kRemove:
      Forget(path, event.path);
      return;
    case WatchOp::kRename:
    case WatchOp::kMove:
      // The file is gone from its old path. A work file taking its final name is the end of a
      // download, whose record and tracker entry the download keeps.
      if (!storage::file::IsDownloadingPath(event.oldPath) && event.oldPath != statePath &&
          event.oldPath != storage::file::StateFileTempPath(statePath)) {
        Forget(common::sanitize_wrapper::Path(event.oldPath), event.oldPath);
      }
      [[fallthrough]];
    case WatchOp::kCreate:
    case WatchOp::kWrite: {
      auto [name, record] = owner_->store_->FileStateIfExistByFilePath(eventCtx_, path);
      if (!record) name.clear();
      // Waits while the queue is full: the worker drains it at its next scan.
      (void)queue_.Add(eventCtx_, path, name);
      return;
    }
    case WatchOp::kChmod:
      return;
  }
}

void FolderWatcherImpl::Run::Forget(const std::string& path, const std::string& rawPath) {
  const FolderWatcherImpl& o = *owner_;
  auto [name, record] = o.store_->FileStateIfExistByFilePath(eventCtx_, path);
  if (record) {
    // The store deletes the file of a name it forgets: when another file took the path since
    // the poll, leave the record to that file's own event, which recalculates it.
    struct stat st {};
    if (::lstat(rawPath.c_str(), &st) != 0) {
      if (auto removed = o.store_->RemoveFileState(eventCtx_, name); !removed) {
        o.logger_->Warningfc(eventCtx_, "Can't remove file %s from state file: %+v", path,
                             removed.error());
      }
    }
  }
  Context call = o.keys_->AttachTokenToContext(eventCtx_);
  if (auto deleted = o.tracker_->DeleteFile(call, o.NameOf(path)); !deleted) {
    o.logger_->Warningfc(eventCtx_, "Can't remove file %s from tracker: %+v", path,
                         deleted.error());
  } else {
    o.logger_->Debugfc(eventCtx_, "File deleted from tracker %s", path);
  }
}

void FolderWatcherImpl::Run::WorkerLoop(commons::Duration interval) {
  while (workerCtx_.SleepFor(interval)) {
    for (;;) {
      auto [path, name] = queue_.Next(workerCtx_, false);
      if (path.empty() || workerCtx_.Done()) break;
      UpdateStateForFile(path, name.value_or(""));
    }
  }
}

bool FolderWatcherImpl::Run::IsDownloadingOrError(const std::string& path,
                                                  const std::string& name) {
  if (storage::file::IsDownloadingPath(path)) return true;
  auto record = owner_->store_->FileStateIfExist(workerCtx_, name);
  if (!record) {
    owner_->logger_->Errorfc(workerCtx_, "Error while attempting to retrieve file state for %s: %v",
                             name, record.error());
    return true;
  }
  return *record && (*record)->Status == FileStatus::kFileStatusDownloading;
}

void FolderWatcherImpl::Run::UpdateStateForFile(const std::string& path,
                                                const std::string& queuedName) {
  const FolderWatcherImpl& o = *owner_;
  const std::string name = queuedName.empty() ? o.NameOf(path) : queuedName;
  if (IsDownloadingOrError(path, name)) return;

  using SteadyClock = std::chrono::steady_clock;
  const auto start = SteadyClock::now();
  auto record = o.store_->RecalculateFileState(workerCtx_, name, path);
  const auto recalculated = SteadyClock::now();
  if (!record) {
    o.logger_->Warningfc(workerCtx_, "Watching error while generating to bitfield: %+v",
                         record.error());
    return;
  }
  // Deleted while it was hashed: the event task may have forgotten it before the record was
  // stored, so drop the record here instead of leaving a stale one behind.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    (void)o.store_->RemoveFileState(workerCtx_, name);
    return;
  }
  Context call = o.keys_->AttachTokenToContext(workerCtx_);
  auto reported = o.tracker_->ReportFile(call, record->Checksum, record->Size, name,
                                         record->Bitfield);
  const auto end = SteadyClock::now();
  const std::string checksum = commons::crypto::primitives::HexEncode(
      std::string_view(reinterpret_cast<const char*>(record->Checksum.data()),
                       record->Checksum.size()));
  o.logger_->Debugfc(workerCtx_,
                     "Reported file with name %s and checksum %s to tracker in %v; recalc: %v; "
                     "tracker: %v",
                     name, checksum, end - start, recalculated - start, end - recalculated);
  if (!reported) {
    o.logger_->Warningfc(workerCtx_, "Watching error while reporting to tracker: %+v",
                         reported.error());
  }
}

}  // namespace

FolderWatcherPtr NewFolderWatcher(const Context&, config::ServicePtr configService,
                                  const common::LoggerBearer& bearer,
                                  storage::file::BitfieldStorageServicePtr bitfieldStorage,
                                  tracker::TrackerServicePtr trackerService,
                                  key::ServicePtr keyService) {
  return std::make_shared<FolderWatcherImpl>(std::move(configService),
                                             bearer.GetLogger("folder_watcher"),
                                             std::move(bitfieldStorage), std::move(trackerService),
                                             std::move(keyService));
}

}  // namespace p2p::client::peer::watch_folder
