#include "p2p/client/service/tracker/tracker_service_impl.h"

#include <glob.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "access/client/rpc/grpc_call.h"
#include "commons/base/format.h"
#include "commons/utils/jobutil/retry.h"
#include "p2p/client/util/grpc_client.h"
#include "p2p/common/bundles/release_bundle_convert.h"
#include "p2p/common/model/snapshot_convert.h"
#include "p2p/common/packagetype/packagetype.h"
#include "p2p/common/rpc/status.h"
#include "p2p/common/sanitize_wrapper/sanitize_wrapper.h"

namespace p2p::client::tracker {

namespace {

using commons::Context;
using commons::Status;

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Bytes(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

commons::Error ClosedError() {
  return commons::jobutil::NewAbortRetriesError("tracker client is closed");
}

// One unary call bound to `ctx`, ended at the latest after `timeout`: a tracker that takes a call
// and never answers must not hold registration, the heartbeat or the piece reports.
template <class Reply, class Fn>
commons::Result<Reply> BoundedCall(const Context& ctx, commons::Duration timeout, Fn&& fn) {
  auto [callCtx, cancel] = commons::WithTimeout(ctx, timeout);
  Reply reply;
  grpc::Status s = access_client::rpc::CallWithContext(
      callCtx, [&](grpc::ClientContext& call) { return fn(&call, &reply); });
  const std::optional<commons::Error> ended = callCtx.Err();
  cancel();
  // The context's deadline may end the call by cancelling it before gRPC's own deadline does;
  // it is a missed deadline all the same, not the cancellation the heartbeat goes on after.
  if (s.error_code() == grpc::StatusCode::CANCELLED && ended &&
      ended->code() == commons::Code::kDeadlineExceeded) {
    s = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  }
  if (!s.ok()) return commons::Unexpected(common::rpc::FromGrpcStatus(s).error());
  return reply;
}

}  // namespace

void UpdateTrackerGroups(TrackerGroups& groups, const tracker_pb::ConnectionDetails& topology) {
  const auto& given = topology.trackers();
  if (given.empty() || given[0].urls().empty()) return;
  groups.clear();
  for (const tracker_pb::TrackerGroup& g : given) groups.emplace_back(g.urls().begin(), g.urls().end());
}

TrackerUrl NextTrackerUrl(TrackerGroups& groups, const TrackerUrl& root) {
  if (!groups.empty() && groups[0].size() > 1) {
    groups[0].erase(groups[0].begin());
  } else if (groups.size() > 1) {
    groups.erase(groups.begin());
  } else {
    groups = {{root}};
  }
  // Groups without addresses lead on to the next group, and past the last one to the root.
  while (!groups.empty() && groups[0].empty()) groups.erase(groups.begin());
  if (groups.empty()) groups = {{root}};
  return groups[0][0];
}

TrackerConnectorPtr NewTrackerConnector(std::shared_ptr<PeerTrackingClient> client, TrackerUrl url) {
  return std::make_shared<const TrackerConnector>(std::move(client), std::move(url));
}

std::string SanitizeWatchFolder(const config::static_config::ClientConfig& config) {
  return common::sanitize_wrapper::Path(config.GetWatchFolder()) + "/";
}

TrackerServicePtr NewTrackerService(const commons::Context&, config::ServicePtr configService,
                                    const common::LoggerBearer& bearer,
                                    storage::file::BitfieldStorageServicePtr bitfieldStorage,
                                    certificate::ClientCertificateServicePtr certificateService,
                                    key::ServicePtr keyService, TrackerConnectorPtr root,
                                    std::shared_ptr<common::bundles::Service> rbVerification,
                                    Options options) {
  auto service = std::make_shared<TrackerServiceImpl>(
      std::move(configService), bearer.GetLogger("tracker_service"), std::move(bitfieldStorage),
      std::move(certificateService), std::move(keyService), std::move(root),
      std::move(rbVerification), options);
  return service;
}

TrackerServiceImpl::TrackerServiceImpl(config::ServicePtr configService,
                                       commons::log::LoggerPtr logger,
                                       storage::file::BitfieldStorageServicePtr bitfieldStorage,
                                       certificate::ClientCertificateServicePtr certificateService,
                                       key::ServicePtr keyService, TrackerConnectorPtr root,
                                       std::shared_ptr<common::bundles::Service> rbVerification,
                                       Options options)
    : config_(std::move(configService)),
      logger_(std::move(logger)),
      bitfieldStorage_(std::move(bitfieldStorage)),
      certificateService_(std::move(certificateService)),
      keyService_(std::move(keyService)),
      rootTrackerConnector_(std::move(root)),
      rbVerificationService_(std::move(rbVerification)),
      options_(options),
      sanitizedWatchFolder_(SanitizeWatchFolder(*config_->GetConfig()->GetStaticConfig())),
      trackerConnector_(rootTrackerConnector_),
      companion_(common::bridge::NewDefaultLeanTrackerService()),
      releaseBundleConsumer_([](const Context&, common::bundles::InternalBundleDescriptorPtr) {}) {
  std::tie(life_, endLife_) = commons::WithCancel(Context::Background());
  spawn([this] { pieceReportLoop(); });
}

TrackerServiceImpl::~TrackerServiceImpl() {
  {
    std::lock_guard lock(cancelMutex_);
    closed_ = true;
    if (currentReporterCancel_) (*currentReporterCancel_)();
    currentReporterCancel_.reset();
  }
  {
    std::lock_guard lock(queueMu_);
    queueClosed_ = true;
  }
  queueCv_.notify_all();
  endLife_();
  // Tasks may start tasks (a failed heartbeat starts the failover); take them until none is left.
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard lock(tasksMu_);
      tasks.swap(tasks_);
      if (tasks.empty()) {
        tasksClosed_ = true;
        break;
      }
    }
    for (Task& t : tasks) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();  // the last owner let go inside one of our own tasks
      } else {
        t.thread.join();
      }
    }
  }
}

void TrackerServiceImpl::spawn(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  if (tasksClosed_) return;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([this, fn = std::move(fn), done] {
                          try {
                            fn();
                          } catch (...) {
                            logger_->Errorfc(life_, "Tracker client task failed: %+v",
                                             commons::ErrorFromCurrentException());
                          }
                          done->store(true);
                        }),
                        done});
}

common::bridge::LeanTrackerServicePtr TrackerServiceImpl::companion() {
  std::lock_guard lock(settersMu_);
  return companion_;
}

std::string TrackerServiceImpl::selfAddress() const {
  return config_->GetConfig()->GetSelfGrpcAddress();
}

// ---- Operations --------------------------------------------------------------------------------

void TrackerServiceImpl::Close(const Context& ctx) {
  {
    std::lock_guard lock(cancelMutex_);
    closed_ = true;
    if (currentReporterCancel_) {
      logger_->Debugfc(ctx, "Cancelling current peer available reporter");
      (*currentReporterCancel_)();
      currentReporterCancel_.reset();
    }
  }
  // The goodbye goes last: a registration or a heartbeat that the tracker gets after it would
  // list the peer as available again. Both are bounded by the call time-out, and no new one
  // starts once closed.
  { std::lock_guard registration(registerMutex_); }
  {
    std::unique_lock lock(cancelMutex_);
    heartbeatEnded_.wait(lock, [&] { return heartbeatsInFlight_ == 0; });
  }
  {
    std::lock_guard lock(queueMu_);
    queueClosed_ = true;
  }
  queueCv_.notify_all();
  tracker_pb::PeerUnavailableRequest request;
  request.set_peer_url(selfAddress());
  request.set_timestamp(NowUnixNanos());
  TrackerConnectorPtr connector = trackerConnector_.load();
  auto reply = BoundedCall<tracker_pb::PeerUnavailableResponse>(
      ctx, config_->GetConfig()->GetMaximumCallTimeout(),
      [&](grpc::ClientContext* call, tracker_pb::PeerUnavailableResponse* out) {
        return connector->Client().PeerUnavailable(call, request, out);
      });
  if (!reply) logger_->Errorfc(ctx, "Failed to report peer shutdown to tracker %+v", reply.error());
}

Status TrackerServiceImpl::DeleteFile(const Context& ctx, const std::string& name) {
  tracker_pb::ReportDeletedFileRequest request;
  request.set_peer_url(selfAddress());
  request.set_filename(name);
  request.set_timestamp(NowUnixNanos());
  TrackerConnectorPtr connector = trackerConnector_.load();
  auto reply = BoundedCall<tracker_pb::ReportDeletedFileResponse>(
      ctx, config_->GetConfig()->GetMaximumCallTimeout(),
      [&](grpc::ClientContext* call, tracker_pb::ReportDeletedFileResponse* out) {
        return connector->Client().ReportDeletedFile(call, request, out);
      });
  if (!reply) return commons::Unexpected(reply.error());
  return {};
}

commons::Result<tracker_pb::GetMorePeersResponse> TrackerServiceImpl::MorePeers(
    const Context& ctx, const tracker_pb::GetMorePeersRequest& request) {
  TrackerConnectorPtr connector = trackerConnector_.load();
  return BoundedCall<tracker_pb::GetMorePeersResponse>(
      ctx, config_->GetConfig()->GetMaximumCallTimeout(),
      [&](grpc::ClientContext* call, tracker_pb::GetMorePeersResponse* out) {
        return connector->Client().MorePeers(call, request, out);
      });
}

commons::Result<tracker_pb::GetPeersInfoResponse> TrackerServiceImpl::PeersInfo(
    const Context& ctx, const tracker_pb::GetPeersInfoRequest& request) {
  TrackerConnectorPtr connector = trackerConnector_.load();
  return BoundedCall<tracker_pb::GetPeersInfoResponse>(
      ctx, config_->GetConfig()->GetMaximumCallTimeout(),
      [&](grpc::ClientContext* call, tracker_pb::GetPeersInfoResponse* out) {
        return connector->Client().PeersInfo(call, request, out);
      });
}

Status TrackerServiceImpl::RegisterOnTracker(const Context& ctx) {
  trackerConnector_.store(rootTrackerConnector_);
  return registerOnTracker(ctx);
}

Status TrackerServiceImpl::ReportFile(const Context& ctx, std::span<const uint8_t> checksum,
                                      int64_t size, const std::string& name,
                                      std::span<const uint8_t> bitfield) {
  tracker_pb::ReportFileRequest request;
  request.set_peer_url(selfAddress());
  request.set_filename(name);
  request.set_bitfield(Bytes(bitfield));
  request.set_size(size);
  request.set_checksum(Bytes(checksum));
  request.set_timestamp(NowUnixNanos());
  TrackerConnectorPtr connector = trackerConnector_.load();
  auto reply = BoundedCall<tracker_pb::ReportFileResponse>(
      ctx, config_->GetConfig()->GetMaximumCallTimeout(),
      [&](grpc::ClientContext* call, tracker_pb::ReportFileResponse* out) {
        return connector->Client().ReportFile(call, request, out);
      });
  if (!reply) return commons::Unexpected(reply.error());
  return {};
}

Status TrackerServiceImpl::ReportPiece(const Context& ctx, std::span<const uint8_t> checksum,
                                       const std::string& name, int pieceNumber) {
  common::packagetype::PackageType type = common::packagetype::FromContext(ctx, *logger_);
  std::lock_guard lock(reportPieceLock_);
  tracker_pb::ReportPieceRequest request;
  request.set_peer_url(selfAddress());
  request.set_checksum(Bytes(checksum));
  request.set_filename(name);
  request.set_piece_number(pieceNumber);
  request.set_package_type(type);
  request.set_timestamp(NowUnixNanos());
  TrackerConnectorPtr connector = trackerConnector_.load();
  auto reply = BoundedCall<tracker_pb::ReportPieceResponse>(
      ctx, config_->GetConfig()->GetMaximumCallTimeout(),
      [&](grpc::ClientContext* call, tracker_pb::ReportPieceResponse* out) {
        return connector->Client().ReportPiece(call, request, out);
      });
  if (!reply) return commons::Unexpected(reply.error());
  return {};
}

void TrackerServiceImpl::QueuePieceReport(const Context& ctx, std::span<const uint8_t> checksum,
                                          const std::string& name, int pieceNumber) {
  {
    std::lock_guard lock(queueMu_);
    if (queueClosed_) return;
    if (queue_.size() >= options_.pieceReportQueueSize) {
      logger_->Warningfc(ctx, "Piece report queue is full, dropping the report of piece %d of %s",
                         pieceNumber, name);
      return;
    }
    queue_.push_back(QueuedPiece{commons::WithoutCancel(ctx),
                                 std::vector<uint8_t>(checksum.begin(), checksum.end()), name,
                                 pieceNumber});
  }
  queueCv_.notify_one();
}

void TrackerServiceImpl::pieceReportLoop() {
  for (;;) {
    std::optional<QueuedPiece> taken;
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [&] { return queueClosed_ || !queue_.empty(); });
      if (queueClosed_) return;
      taken.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    QueuedPiece& next = *taken;
    // Close and the destructor end the drain; the call itself is bounded by the call time-out.
    Status s = ReportPiece(next.ctx, next.checksum, next.name, next.pieceNumber);
    if (!s) {
      logger_->Warningfc(next.ctx, "Failed to report piece %d of %s: %+v", next.pieceNumber,
                         next.name, s.error());
    }
  }
}

void TrackerServiceImpl::SetCompanionTracker(const Context&,
                                             common::bridge::LeanTrackerServicePtr companion) {
  std::lock_guard lock(settersMu_);
  companion_ = std::move(companion);
}

void TrackerServiceImpl::SetObserver(const Context&, AvailabilityReporterObserverPtr observer) {
  std::lock_guard lock(settersMu_);
  observer_ = std::move(observer);
}

void TrackerServiceImpl::SetReleaseBundleConsumer(const Context&, ReleaseBundleConsumer consumer) {
  std::lock_guard lock(settersMu_);
  releaseBundleConsumer_ = std::move(consumer);
}

// ---- Registration ------------------------------------------------------------------------------

Status TrackerServiceImpl::registerOnTracker(const Context& ctx) {
  cancelCurrentReporter();
  logger_->Debugfc(ctx, "Queuing on tracker registration with url %s",
                   rootTrackerConnector_->Url());
  Context callCtx = keyService_->AttachTokenToContext(ctx);
  std::unique_lock lock(registerMutex_);
  Status s = commons::jobutil::Retry(callCtx, 5, commons::Duration::zero(),
                                     commons::Duration::zero(), [&]() -> Status {
                                       if (isClosed()) return commons::Unexpected(ClosedError());
                                       return registrationAttempt(callCtx);
                                     });
  if (!s) {
    lock.unlock();
    registerAvailabilityReporter(ctx);
    return s;
  }
  logger_->Infofc(ctx, "Successfully registered on tracker as %s. Top tracker: %s, reporting tracker: %s",
                  selfAddress(), rootTrackerConnector_->Url(), trackerConnector_.load()->Url());
  lock.unlock();
  registerAvailabilityReporter(ctx);
  return {};
}

Status TrackerServiceImpl::registrationAttempt(const Context& ctx) {
  Status s = trackerRegistrationWithRedirect(ctx, true);
  if (s) return s;
  commons::Result<bool> moved = replaceToNextTrackerConnector(ctx);
  if (!moved) {
    return commons::Unexpected(commons::jobutil::NewAbortRetriesError(commons::Sprintf(
        "Tracker was not replaced, error occurred while handling another error: %v. new error %v",
        s.error(), moved.error())));
  }
  if (!*moved) {
    return commons::Unexpected(commons::jobutil::NewAbortRetriesError(commons::Sprintf(
        "Tracker was not replaced, original tracker registration error: %v", s.error())));
  }
  return s;
}

Status TrackerServiceImpl::trackerRegistrationWithRedirect(const Context& ctx, bool allowRedirect) {
  if (isRegistered()) {
    logger_->Debugfc(ctx, "Already registered, skipping");
    return {};
  }
  TrackerConnectorPtr connector = trackerConnector_.load();
  logger_->Debugfc(ctx, "Starting registration on %s (allow redirect: %v)", connector->Url(),
                   allowRedirect);
  auto files = getPeerCurrentFiles(ctx);
  if (!files) return commons::Unexpected(files.error());

  config::ClientConfigPtr cfg = config_->GetConfig();
  tracker_pb::RegisterPeerRequest request;
  request.set_client_url(cfg->GetSelfGrpcAddress());
  for (tracker_pb::File& f : *files) *request.add_files() = std::move(f);
  request.set_download_limit(0);
  request.set_upload_limit(0);
  // The two cache limits are deprecated on the wire and stay 0.
  request.set_version("1.0.0");
  request.set_self_group(cfg->GetSelfGroup());
  request.set_parent_group(cfg->GetParentGroup());
  request.set_timestamp(NowUnixNanos());

  const commons::Duration maxDelay = cfg->GetMaximumErrorDelay();
  const commons::Duration timeout = cfg->GetMaximumCallTimeout();
  auto reply = commons::jobutil::RetryWithResult(
      ctx, 5, maxDelay / 32, maxDelay,
      [&]() -> commons::Result<tracker_pb::RegisterPeerResponse> {
        if (isClosed()) return commons::Unexpected(ClosedError());
        auto r = BoundedCall<tracker_pb::RegisterPeerResponse>(
            ctx, timeout, [&](grpc::ClientContext* call, tracker_pb::RegisterPeerResponse* out) {
              return connector->Client().RegisterPeer(call, request, out);
            });
        if (r) return r;
        logger_->Warningfc(ctx, "Failed registering on tracker %s, a retry may happen, error: %s",
                           connector->Url(), r.error().message());
        return commons::Unexpected(
            commons::Errorf("could not register on tracker %s: %w", connector->Url(), r.error()));
      });
  if (!reply) return commons::Unexpected(reply.error());
  if (Status s = saveConfig(ctx, *reply, connector->Url()); !s) return s;
  if (allowRedirect) return updateReportingTracker(ctx, *reply);
  return {};
}

Status TrackerServiceImpl::saveConfig(const Context& ctx,
                                      const tracker_pb::RegisterPeerResponse& reply,
                                      const TrackerUrl& url) {
  if (reply.has_peer_config()) {
    Status s = config_->UpdateBytes(ctx, reply.peer_config().revision(), reply.peer_config().bytes());
    if (!s) {
      logger_->Errorfc(ctx,
                       "Failed to parse client config after registering on tracker %s as %s. "
                       "Error: %v",
                       url, selfAddress(), s.error());
      return s;
    }
    return {};
  }
  config_->Update(ctx, 0, nullptr);
  logger_->Warningfc(ctx,
                     "Tracker %s did not send peer config (probably old) -> using default with "
                     "revision %d",
                     url, 0);
  return {};
}

Status TrackerServiceImpl::updateReportingTracker(const Context& ctx,
                                                  const tracker_pb::RegisterPeerResponse& reply) {
  TrackerUrl target = config_->GetConfig()->GetTrackerUrl();
  UpdateTrackerGroups(trackersUrls_, reply.topology());
  if (!trackersUrls_.empty() && !trackersUrls_[0].empty()) target = trackersUrls_[0][0];
  commons::Result<bool> changed = replaceTrackerConnector(ctx, target);
  if (!changed) return commons::Unexpected(changed.error());
  if (*changed) return trackerRegistrationWithRedirect(ctx, false);
  return {};
}

commons::Result<bool> TrackerServiceImpl::replaceTrackerConnector(const Context& ctx,
                                                                  const TrackerUrl& url) {
  if (url == trackerConnector_.load()->Url()) return false;
  auto channel = util::InitGrpcTlsClient(ctx, *config_, *certificateService_, url);
  if (!channel) return commons::Unexpected(channel.error());
  std::shared_ptr<PeerTrackingClient> client = companion()->CreatePeerTrackingClient(*channel);
  trackerConnector_.store(NewTrackerConnector(std::move(client), url));
  return true;
}

commons::Result<bool> TrackerServiceImpl::replaceToNextTrackerConnector(const Context& ctx) {
  return replaceTrackerConnector(ctx, NextTrackerUrl(trackersUrls_, rootTrackerConnector_->Url()));
}

commons::Result<std::vector<tracker_pb::File>> TrackerServiceImpl::getPeerCurrentFiles(
    const Context& ctx) {
  std::vector<tracker_pb::File> files;
  std::set<std::string> added;
  auto [knownNames, knownPaths] = bitfieldStorage_->KnownFiles(ctx);

  auto add = [&](const std::string& name, const std::string& path, bool known) -> Status {
    if (added.count(name) != 0) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      const int err = errno;
      if (known && (err == ENOENT || err == ENOTDIR)) {
        // A file deleted while the peer was stopped: its record would fail every registration.
        logger_->Warningfc(ctx, "File %s no longer exists at %s -> forgetting it", name, path);
        if (Status s = bitfieldStorage_->RemoveFileState(ctx, name); !s) {
          logger_->Warningfc(ctx, "Could not forget file %s: %+v", name, s.error());
        }
        return {};
      }
      logger_->Warningfc(ctx, "Could not check if file %s is dir, skipping it: %s", name,
                         std::strerror(err));
      return {};
    }
    if (S_ISDIR(st.st_mode)) {
      logger_->Infofc(ctx, "File %s is a directory -> skipping it", name);
      return {};
    }
    auto state = bitfieldStorage_->FileState(ctx, name, path);
    if (!state) {
      return commons::Unexpected(
          commons::Errorf("could not convert file %s to bitfield %+v", name, state.error())
              .WithDetail(commons::CurrentStackTrace()));
    }
    if (state->Bitfield.empty()) return {};
    tracker_pb::File f;
    f.set_filename(name);
    f.set_bitfield(std::string(state->Bitfield.begin(), state->Bitfield.end()));
    f.set_size(state->Size);
    f.set_checksum(std::string(state->Checksum.begin(), state->Checksum.end()));
    f.set_package_type("");
    f.set_finished(false);
    files.push_back(std::move(f));
    added.insert(name);
    return {};
  };

  const std::string pattern = sanitizedWatchFolder_ + "*";
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    ::globfree(&g);
    return commons::Unexpected(
        commons::Errorf("could not access local folder %s: glob failed with %d",
                        sanitizedWatchFolder_, rc)
            .WithDetail(commons::CurrentStackTrace()));
  }
  std::vector<std::string> listed;
  for (size_t i = 0; rc == 0 && i < g.gl_pathc; ++i) listed.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);

  for (const std::string& path : listed) {
    std::string name = path.rfind(sanitizedWatchFolder_, 0) == 0
                           ? path.substr(sanitizedWatchFolder_.size())
                           : path;
    if (Status s = add(name, path, false); !s) return commons::Unexpected(s.error());
  }
  for (size_t i = 0; i < knownNames.size() && i < knownPaths.size(); ++i) {
    if (Status s = add(knownNames[i], knownPaths[i], true); !s)
      return commons::Unexpected(s.error());
  }
  return files;
}

// ---- Heartbeat ---------------------------------------------------------------------------------

bool TrackerServiceImpl::isRegistered() {
  std::lock_guard lock(cancelMutex_);
  return currentReporterCancel_.has_value();
}

bool TrackerServiceImpl::isClosed() {
  std::lock_guard lock(cancelMutex_);
  return closed_;
}

void TrackerServiceImpl::cancelCurrentReporter() {
  std::lock_guard lock(cancelMutex_);
  if (!currentReporterCancel_) return;
  logger_->Debugfc(life_, "Cancelling current peer available reporter");
  (*currentReporterCancel_)();
  currentReporterCancel_.reset();
}

void TrackerServiceImpl::registerAvailabilityReporter(const Context& ctx) {
  Context reporterCtx = Context::Background();
  {
    std::lock_guard lock(cancelMutex_);
    if (closed_) return;  // no heartbeat after saying goodbye
    if (currentReporterCancel_) {
      logger_->Debugfc(ctx, "Cancelling current peer available reporter");
      (*currentReporterCancel_)();
      currentReporterCancel_.reset();
    }
    logger_->Debugfc(ctx, "Registering a new reporter");
    commons::CancelFunc cancel;
    std::tie(reporterCtx, cancel) = commons::WithCancel(life_);
    currentReporterCancel_ = std::move(cancel);
  }
  std::weak_ptr<TrackerServiceImpl> weak = weak_from_this();
  config_->RegisterUpdateListener(
      "availabilityReportInterval",
      [weak, ctx](const config::SnapshotPtr&, const config::SnapshotPtr&) {
        if (auto self = weak.lock()) self->registerAvailabilityReporter(ctx);
      },
      {[](const config::ClientConfig& c) -> config::ExtractedValue {
        return c.GetReportAvailabilityInterval();
      }});
  spawn([this, reporterCtx] { availabilityReporter(reporterCtx); });
}

void TrackerServiceImpl::availabilityReporter(const Context& reporterCtx) {
  using Clock = std::chrono::steady_clock;
  const commons::Duration period = config_->GetConfig()->GetReportAvailabilityInterval();
  Clock::time_point next = Clock::now() + period;
  for (;;) {
    Status slept = reporterCtx.SleepFor(next - Clock::now());
    if (!slept) {
      logger_->Debugfc(reporterCtx, "Stopping tracker health due to %+v", slept.error());
      return;
    }
    next += period;
    {
      // Close waits for the heartbeat in flight; none starts after it.
      std::lock_guard lock(cancelMutex_);
      if (closed_ || reporterCtx.Done()) {
        logger_->Debugfc(reporterCtx, "Stopping tracker health: reporter ended");
        return;
      }
      ++heartbeatsInFlight_;
    }
    commons::Result<tracker_pb::PeerAvailableResponse> reply = [&] {
      // Ended however the report ends (a companion may throw), or Close would wait for good.
      struct Landed {
        TrackerServiceImpl& self;
        ~Landed() {
          {
            std::lock_guard lock(self.cancelMutex_);
            --self.heartbeatsInFlight_;
          }
          self.heartbeatEnded_.notify_all();
        }
      } landed{*this};
      TrackerConnectorPtr connector = trackerConnector_.load();
      logger_->Tracefc(reporterCtx, "Reporting peer available to tracker %s", connector->Url());
      Context callCtx = keyService_->AttachTokenToContext(life_);
      tracker_pb::PeerAvailableRequest request = createPeerAvailableRequest(callCtx, *connector);
      return BoundedCall<tracker_pb::PeerAvailableResponse>(
          callCtx, config_->GetConfig()->GetMaximumCallTimeout(),
          [&](grpc::ClientContext* call, tracker_pb::PeerAvailableResponse* out) {
            return connector->Client().PeerAvailable(call, request, out);
          });
    }();
    // A report that took longer than a period is followed by one at once, no more.
    if (next < Clock::now()) next = Clock::now();
    if (!reply) {
      if (reporterCtx.Done()) {
        logger_->Debugfc(reporterCtx, "Context error, ignoring: %+v", reply.error());
        continue;
      }
      if (reply.error().code() == commons::Code::kCancelled) {
        logger_->Infofc(reporterCtx, "Call canceled. retrying %+v", reply.error());
        continue;
      }
      logger_->Warningfc(reporterCtx, "Error reporting to tracker, trying to register again: %+v",
                         reply.error());
      spawn([this, reporterCtx] { failover(reporterCtx); });
      return;
    }
    applyAvailableReply(life_, *reply);
  }
}

void TrackerServiceImpl::failover(const Context& reporterCtx) {
  {
    std::lock_guard lock(cancelMutex_);
    if (closed_) return;
  }
  commons::Result<bool> moved = [&] {
    std::lock_guard lock(registerMutex_);
    return replaceToNextTrackerConnector(life_);
  }();
  if (!moved) {
    logger_->Warningfc(reporterCtx, "Error connecting to a new tracker. Error %v", moved.error());
    // Keep a heartbeat on the current tracker: its next failure takes the next step, which
    // leads back to the root tracker.
    registerAvailabilityReporter(life_);
    return;
  }
  Status s = registerOnTracker(life_);
  if (!s) logger_->Debugfc(reporterCtx, "Register on tracker failed with done context");
}

tracker_pb::PeerAvailableRequest TrackerServiceImpl::createPeerAvailableRequest(
    const Context& ctx, const TrackerConnector& connector) {
  common::bridge::LeanTrackerServicePtr lean = companion();
  config::ClientConfigPtr cfg = config_->GetConfig();
  tracker_pb::PeerAvailableRequest request;
  request.set_peer_url(cfg->GetSelfGrpcAddress());
  request.set_peer_config_revision(config_->GetSnapshot()->GetRevision());
  request.set_parent_url(connector.Url());
  auto snapshots = lean->GetPeerSnapshots(ctx);
  logger_->Tracefc(ctx, "Reporting to tracker %s. self group %s (%s), health report consolidates %d",
                   connector.Url(), cfg->GetSelfGroup(), cfg->GetParentGroup(),
                   static_cast<int64_t>(snapshots.size()));
  for (auto& child : common::model::peer_tracking::ConvertChildrenSnapshot(ctx, snapshots))
    *request.add_children_peers_availability() = std::move(child);
  request.set_timestamp(NowUnixNanos());
  for (auto& status : lean->GetDistributionStatus(ctx)) *request.add_statuses() = std::move(status);
  return request;
}

void TrackerServiceImpl::applyAvailableReply(const Context& ctx,
                                             const tracker_pb::PeerAvailableResponse& reply) {
  if (reply.has_peer_config()) {
    Status s =
        config_->UpdateBytes(ctx, reply.peer_config().revision(), reply.peer_config().bytes());
    if (!s) logger_->Errorfc(ctx, "Failed to save peer configuration: %+v", s.error());
  }
  if (!reply.peers_availability().empty()) {
    companion()->UpdatePeersAvailable(
        ctx, common::model::peer_tracking::ConvertPeerAvailabilityToSnapshots(
                 ctx, reply.peers_availability()));
  }
  if (reply.has_test_descriptor()) {
    AvailabilityReporterObserverPtr observer;
    {
      std::lock_guard lock(settersMu_);
      observer = observer_;
    }
    if (observer) {
      spawn([this, observer, order = reply.test_descriptor()] { observer->Observe(life_, order); });
    } else {
      logger_->Debugfc(ctx, "No observer for network test %s -> dropping it",
                       reply.test_descriptor().name());
    }
  }
  handleResponseReleaseBundles(ctx, reply);
}

void TrackerServiceImpl::handleResponseReleaseBundles(
    const Context& ctx, const tracker_pb::PeerAvailableResponse& reply) {
  if (reply.opaque_release_bundles().empty()) return;
  const common::bundles::KidToKeyMap keys = config_->GetConfig()->GetReleaseBundleKeys();
  common::bridge::LeanTrackerServicePtr lean = companion();
  ReleaseBundleConsumer consumer;
  {
    std::lock_guard lock(settersMu_);
    consumer = releaseBundleConsumer_;
  }
  common::bundles::VerifyFunc verify = [this](const common::bundles::KidToKeyMap& k,
                                              std::string_view token) {
    return rbVerificationService_->Verify(k, token);
  };
  for (const tracker_pb::OpaqueReleaseBundle& opaque : reply.opaque_release_bundles()) {
    auto descriptor = common::bundles::ConvertFromModelToDescriptor(opaque, keys, verify);
    if (!descriptor) {
      logger_->Errorfc(ctx, "Failed to convert bundle from model: %+v", descriptor.error());
      continue;
    }
    if (Status s = lean->UpdateBundle(ctx, *descriptor); !s) {
      logger_->Errorfc(ctx, "Failed to update bundle %s with action %s: %+v", (*descriptor)->Id,
                       common::bundles::String((*descriptor)->Action), s.error());
    }
    consumer(ctx, *descriptor);
  }
}

}  // namespace p2p::client::tracker
