#include "p2p/client/release_bundle/service_impl.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/channel.h"
#include "commons/base/duration.h"
#include "commons/base/task_group.h"
#include "commons/log/logger.h"
#include "p2p/common/protocols/call_metadata.h"

namespace p2p::client::release_bundle {

namespace {

namespace bundles = p2p::common::bundles;
using commons::Context;
using storage::file::FileStatus;

// The outcome of one file of a pre-fetch.
struct FileDownloadResult {
  bundles::ReleaseArtifact file;
  std::optional<commons::Error> err;
};

using FileQueue = commons::Channel<bundles::ReleaseArtifact>;
using ResultQueue = commons::Channel<FileDownloadResult>;

class ReleaseBundleServiceImpl final : public Service {
 public:
  ReleaseBundleServiceImpl(commons::log::LoggerPtr logger,
                           peer::download::send::ServicePtr downloadSendService,
                           storage::file::BitfieldStorageServicePtr storageService,
                           SystemTokenAttacher attachSystemToken, config::ServicePtr configService,
                           std::shared_ptr<bundles::ReleaseBundleMap> releaseBundlesMap,
                           Options options)
      : logger_(std::move(logger)),
        downloadSendService_(std::move(downloadSendService)),
        storageService_(std::move(storageService)),
        attachSystemToken_(std::move(attachSystemToken)),
        configService_(std::move(configService)),
        releaseBundlesMap_(std::move(releaseBundlesMap)),
        options_(options),
        lifetime_(commons::WithCancel(Context::Background())) {
    if (options_.timeoutDivisor < 1) options_.timeoutDivisor = 1;
  }

  ~ReleaseBundleServiceImpl() override {
    std::map<uint64_t, commons::CancelFunc> cancels;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      cancels.swap(bundleCancels_);
    }
    for (auto& [id, cancel] : cancels) cancel();
    lifetime_.second();
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

  void ProcessDistributedReleaseBundle(const Context& ctx,
                                       bundles::InternalBundleDescriptorPtr descriptor) override {
    if (!descriptor) return;
    switch (descriptor->Action) {
      case bundles::Action::Add:
        Download(ctx, descriptor);
        break;
      case bundles::Action::Delete:
        Delete(ctx, descriptor);
        break;
      default:
        break;
    }
  }

 private:
  void Download(const Context& ctx, const bundles::InternalBundleDescriptorPtr& descriptor) {
    const std::string& id = descriptor->Id;
    auto stored = releaseBundlesMap_->AttemptToStoreBundleToAdd(descriptor);
    if (!stored) {
      logger_->Errorfc(ctx, "Failed to start downloading bundle %s: %+v", id, stored.error());
      return;
    }
    if (!*stored) {
      logger_->Tracefc(ctx, "Bundle downloading was already called for %s", id);
      return;
    }
    const size_t fileCount = descriptor->BundleFiles.size();
    logger_->Infofc(ctx, "Downloading %d files of bundle %s", fileCount, id);

    // One slot per file: no worker ever waits to deliver its result, even after the collector
    // has stopped reading.
    ResultQueue results(fileCount);
    const config::ClientConfigPtr settings = configService_->GetConfig();
    const commons::Duration timeout =
        settings->GetReleaseBundleDownloadTimeout() / options_.timeoutDivisor;
    auto [bundleCtx, cancel] = commons::WithTimeout(ctx, timeout);
    FileQueue files(0);
    const int64_t workers = settings->GetNumberOfDownloadReleaseBundleWorkers();

    uint64_t key = 0;
    {
      std::lock_guard lock(mu_);
      if (closing_) {
        cancel();
        return;
      }
      key = nextKey_++;
      bundleCancels_.emplace(key, cancel);
    }
    for (int64_t i = 0; i < workers; ++i) {
      Spawn([this, bundleCtx = bundleCtx, id, files, results] {
        DownloadWorker(bundleCtx, id, files, results);
      });
    }
    Spawn([this, bundleCtx = bundleCtx, cancel = cancel, key, descriptor, results, timeout] {
      WaitForDownloadResults(bundleCtx, cancel, *descriptor, results, timeout);
      std::lock_guard lock(mu_);
      bundleCancels_.erase(key);
    });
    // The files are handed over from a task of their own: handing one over waits for a free
    // worker, and the caller is the heartbeat, which must not wait for downloads.
    Spawn([this, descriptor, files] {
      for (const bundles::ReleaseArtifact& file : descriptor->BundleFiles) {
        if (!files.Send(lifetime_.first, file)) break;
      }
      files.Close();
    });
  }

  void DownloadWorker(const Context& bundleCtx, const std::string& id, const FileQueue& files,
                      const ResultQueue& results) {
    // Runs until the queue is closed: once the bundle's context has ended, the files still
    // handed over are taken and dropped, so that the feeder never waits on a full hand-off.
    // The feeder always closes the queue (at the latest when the service goes away).
    for (;;) {
      auto file = files.Recv(Context::Background());
      if (!file) return;
      if (bundleCtx.Done()) continue;
      DownloadFile(bundleCtx, id, *file, results);
    }
  }

  void DownloadFile(const Context& bundleCtx, const std::string& id,
                    const bundles::ReleaseArtifact& file, const ResultQueue& results) {
    FileDownloadResult result{file, std::nullopt};
    try {
      result.err = FetchFile(bundleCtx, id, file);
    } catch (const std::exception& e) {
      result.err = commons::Error(commons::kinds::kInternal, e.what());
    } catch (...) {
      result.err = commons::Error(commons::kinds::kInternal, "unknown failure while downloading a bundle file");
    }
    // Never waits: the queue has a slot for every file.
    (void)results.TrySend(std::move(result));
  }

  std::optional<commons::Error> FetchFile(const Context& bundleCtx, const std::string& id,
                                          const bundles::ReleaseArtifact& file) {
    auto state = storageService_->FileStateIfExist(bundleCtx, file.RepoPath);
    if (!state) return state.error();
    if (*state && ((*state)->Status == FileStatus::kFileStatusFinished ||
                   (*state)->Status == FileStatus::kFileStatusDownloading)) {
      logger_->Infofc(bundleCtx, "File already being downloaded or exists for bundle %s: %s", id,
                      file.RepoPath);
      return std::nullopt;
    }
    Context callCtx = access_client::traceid_appender::AppendToOutgoingContext(
        bundleCtx, p2p::common::protocols::kUserAuthKey, file.DownloadToken);
    callCtx = attachSystemToken_(callCtx);
    auto status = downloadSendService_->DownloadFromPeersAndSendToClient(
        callCtx, "release-bundle-" + id, file.RepoPath, "",
        [](const peer::download::clients::PieceData&, int64_t) { return commons::Status(); },
        /*reportTraffic=*/false);
    if (!status) return status.error();
    return std::nullopt;
  }

  void WaitForDownloadResults(const Context& bundleCtx, const commons::CancelFunc& cancel,
                              const bundles::InternalBundleDescriptor& descriptor,
                              const ResultQueue& results, commons::Duration timeout) {
    const std::string& id = descriptor.Id;
    size_t done = 0;
    for (;;) {
      auto result = results.Recv(bundleCtx);
      // A download that failed because the time ran out is the time-out, not a failed file.
      if (!result || (result->err && bundleCtx.Done())) {
        logger_->Errorfc(bundleCtx, "Failed to finish downloading files of bundle %s on time after %v",
                         id, commons::FormatDuration(timeout));
        break;
      }
      if (result->err) {
        logger_->Errorfc(bundleCtx, "Failed to download file: %s for bundle %s with error: %+v",
                         result->file.RepoPath, id, *result->err);
        break;
      }
      if (++done == descriptor.BundleFiles.size()) {
        logger_->Infofc(bundleCtx, "Successfully finished downloading all %d files of bundle %s",
                        done, id);
        break;
      }
    }
    cancel();
  }

  void Delete(const Context& ctx, const bundles::InternalBundleDescriptorPtr& descriptorPtr) {
    const bundles::InternalBundleDescriptor& descriptor = *descriptorPtr;
    const std::string& id = descriptor.Id;
    auto stored = releaseBundlesMap_->AttemptToStoreBundleToDelete(descriptorPtr);
    if (!stored) {
      logger_->Debugfc(ctx, "Failed to start deleting bundle %s: %+v", id, stored.error());
      return;
    }
    if (!*stored) {
      logger_->Tracefc(ctx, "Bundle deleting was already called for %s", id);
      return;
    }
    logger_->Infofc(ctx, "Deleting %d files of bundle %s", descriptor.BundleFiles.size(), id);
    for (const bundles::ReleaseArtifact& file : descriptor.BundleFiles) {
      logger_->Debugfc(ctx, "Deleting file %s of bundle %s", file.RepoPath, id);
      if (auto status = storageService_->RemoveFileState(ctx, file.RepoPath); !status) {
        logger_->Errorfc(ctx, "Failed to remove file %s of bundle %s: %+v", file.RepoPath, id,
                         status.error());
      }
    }
    releaseBundlesMap_->Delete(id);
  }

  // Starts a task that the destructor waits for. The task captures values only, so nothing of
  // the service is touched after it has been counted out.
  void Spawn(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    commons::SpawnDetached([this, task = std::move(task)] {
      struct CountOut {
        ReleaseBundleServiceImpl* service;
        ~CountOut() {
          std::lock_guard lock(service->mu_);
          if (--service->running_ == 0) service->idle_.notify_all();
        }
      } countOut{this};
      try {
        task();
      } catch (const std::exception& e) {
        logger_->Errorfc(Context::Background(), "Release bundle task ended: %s", e.what());
      }
    });
  }

  const commons::log::LoggerPtr logger_;
  const peer::download::send::ServicePtr downloadSendService_;
  const storage::file::BitfieldStorageServicePtr storageService_;
  const SystemTokenAttacher attachSystemToken_;
  const config::ServicePtr configService_;
  const std::shared_ptr<bundles::ReleaseBundleMap> releaseBundlesMap_;
  Options options_;

  // Ends with the service: the feeders stop handing files over.
  const std::pair<Context, commons::CancelFunc> lifetime_;

  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
  bool closing_ = false;
  uint64_t nextKey_ = 0;
  std::map<uint64_t, commons::CancelFunc> bundleCancels_;  // pre-fetches still running
};

}  // namespace

ServicePtr NewServiceWithTokenAttacher(
    const common::LoggerBearer& bearer, peer::download::send::ServicePtr downloadSendService,
    storage::file::BitfieldStorageServicePtr storageService, SystemTokenAttacher attachSystemToken,
    config::ServicePtr configService,
    std::shared_ptr<common::bundles::ReleaseBundleMap> releaseBundlesMap, Options options) {
  return std::make_shared<ReleaseBundleServiceImpl>(
      bearer.GetLogger("release-bundle-service"), std::move(downloadSendService),
      std::move(storageService), std::move(attachSystemToken), std::move(configService),
      std::move(releaseBundlesMap), options);
}

}  // namespace p2p::client::release_bundle
