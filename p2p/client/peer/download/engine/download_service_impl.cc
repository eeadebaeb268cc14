#include "p2p/client/peer/download/engine/download_service_impl.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commons/base/format.h"
#include "commons/io/file_at.h"
#include "commons/sysenv/home/home.h"
#include "p2p/client/global/config/listener/rate_limiter.h"
#include "p2p/client/global/error_type/error_type.h"
#include "p2p/client/peer/download/events.h"
#include "p2p/client/peer/download/peer_workers.h"
#include "p2p/client/peer/download/planning.h"
#include "p2p/client/peer/download/summary.h"
#include "p2p/client/storage/file/checksums.h"
#include "p2p/common/sanitize_wrapper/sanitize_wrapper.h"

namespace p2p::client::peer::download::engine {
namespace {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using common::model::stats::Recorder;
using storage::file::FileState;
using storage::file::FileStatus;

constexpr int64_t kAllPieces = 2147483647;

struct DownloadArgs {
  std::string name;      // the sanitised repository path
  std::string target;    // the final local path
  std::string workFile;  // target + ".downloading"
};

// The outcome of one attempt: the tracker's checksum (empty when its call failed) and the error.
struct AttemptOutcome {
  std::vector<uint8_t> trackerChecksum;
  commons::Status status;
};

// A trigger that stops starting peers once its attempt is over: the relay may still refresh and
// trigger after the engine stopped reading, and the attempt's PeerTasks is gone by then.
class GuardedTrigger {
 public:
  explicit GuardedTrigger(TriggerDownloadFromPeerFunc inner) : inner_(std::move(inner)) {}
  void operator()(const PeerInfo& peer, std::vector<int64_t> pieces, EventQueue in) {
    std::lock_guard lock(mu_);
    if (!closed_) inner_(peer, std::move(pieces), std::move(in));
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  TriggerDownloadFromPeerFunc inner_;
};

class DownloadServiceImpl final : public send::DownloadService {
 public:
  DownloadServiceImpl(const commons::Context& ctx, config::ServicePtr configService,
                      const common::LoggerBearer& bearer, SplicerServicePtr splicer,
                      storage::file::BitfieldStorageServicePtr bitfieldStorage,
                      tracker::TrackerServicePtr trackerService,
                      certificate::ClientCertificateServicePtr certificates,
                      traffic_watcher::TrafficWatcherPtr trafficWatcher,
                      clients::DownloadingClientsRegistrarPtr registrar,
                      DownloadResultsProxyPtr relay, commons::jobutil::Sleeper sleep,
                      size_t pieceBuffers)
      : logger_(bearer.GetLogger("download")),
        configService_(std::move(configService)),
        splicer_(std::move(splicer)),
        bitfieldStorage_(std::move(bitfieldStorage)),
        downloadThrottle_(config::listener::NewListeningDownloadRateLimiter(
            config::listener::kDownloadServiceDownloadRateLimit, *configService_)),
        trackerService_(std::move(trackerService)),
        trafficWatcher_(std::move(trafficWatcher)),
        certificates_(std::move(certificates)),
        registrar_(std::move(registrar)),
        relay_(std::move(relay)),
        sleep_(std::move(sleep)),
        pieceBuffers_(pieceBuffers),
        workers_(NewPeerWorkers(configService_, *certificates_, downloadThrottle_, bearer)),
        planning_(configService_, *bitfieldStorage_, logger_) {
    (void)ctx;
  }

  ~DownloadServiceImpl() override {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.join();
  }

  clients::Result DownloadFromPeers(const commons::Context& ctx, const std::string& clientAddress,
                                    const std::string& depotryPath, const std::string& target,
                                    clients::SendDownloadData sendData,
                                    bool reportTraffic) override {
    auto args = ProcessDownloadArgs(ctx, depotryPath, target);
    if (!args) return Failed(args.error());
    auto record = bitfieldStorage_->FileStateIfExist(ctx, args->name);
    if (!record) return Failed(record.error());
    clients::SendDownloadData send =
        AddReportToSendData(clientAddress, args->name, std::move(sendData), reportTraffic, ctx);

    if (*record && (*record)->Status == FileStatus::kFileStatusFinished) {
      bool sentAny = false;
      auto sent = SendFullFile(ctx, args->name, **record, send, sentAny);
      if (sent || sentAny || !sent.error().Is(commons::kinds::kNotFound)) return Done(sent);
      // The record outlived its file: forget it and fetch the file again.
      logger_->Warningfc(ctx, "Cached file of %s is gone, downloading it again: %v", args->name,
                         sent.error());
      if (auto removed = bitfieldStorage_->RemoveFileState(ctx, args->name); !removed) {
        return Failed(removed.error());
      }
    }

    clients::Registration registration =
        registrar_->RegisterClientForFile(ctx, send, clientAddress, args->name, args->workFile);
    if (registration.AlreadyComplete) {
      auto again = bitfieldStorage_->FileStateIfExist(ctx, args->name);
      if (!again) return Failed(again.error());
      if (!*again) {
        return Failed(
            commons::Errorf(commons::kinds::kNotFound, "file %s is no longer held", args->name));
      }
      bool sentAny = false;
      return Done(SendFullFile(ctx, args->name, **again, send, sentAny));
    }
    if (registration.Sender) StartSharedDownload(ctx, *args, registration.Sender);
    if (!registration.Results) {
      return Failed(commons::Errorf(commons::kinds::kInternal,
                                    "registration of %s gave no result queue", args->name));
    }
    auto result = registration.Results->Recv(ctx);
    if (!result) return Failed(result.error());
    logger_->Debugfc(ctx, "Received result for downloading %s: %v", args->name, result->ToString());
    return std::move(*result);
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };

  static clients::Result Failed(commons::Error err) { return {std::move(err), nullptr}; }
  static clients::Result Done(const commons::Status& s) {
    if (s) return {};
    return Failed(s.error());
  }

  config::ClientConfigPtr Config() const { return configService_->GetConfig(); }

  commons::Result<DownloadArgs> ProcessDownloadArgs(const commons::Context& ctx,
                                                    const std::string& depotryPath,
                                                    const std::string& target) {
    DownloadArgs args;
    args.name = common::sanitize_wrapper::Path(depotryPath);
    const std::string watch = Config()->GetWatchFolder();
    if (target.empty()) {
      args.target = common::sanitize_wrapper::Path(watch + "/" + args.name);
    } else {
      // A caller-named target must already lie in the watch folder: the state store owns (and
      // deletes on eviction) whatever it records.
      auto inside = common::sanitize_wrapper::ContainedIn(watch, target);
      if (!inside) return commons::Unexpected(inside.error());
      args.target = common::sanitize_wrapper::Path(*inside);
    }
    args.workFile = args.target + ".downloading";
    logger_->Debugfc(ctx, "Received request to download to target %s", args.workFile);
    const std::string folder = std::filesystem::path(args.workFile).parent_path().string();
    if (auto made = commons::home::EnsureDirExists(folder, 0755); !made) {
      return commons::Unexpected(made.error());
    }
    return args;
  }

  clients::SendDownloadData AddReportToSendData(const std::string& clientAddress,
                                                const std::string& name,
                                                clients::SendDownloadData sendData,
                                                bool reportTraffic, const commons::Context& ctx) {
    if (!reportTraffic || !trafficWatcher_) return sendData;
    auto state = std::make_shared<traffic_watcher::ReportPieceState>();
    return [this, ctx, state, clientAddress, name, sendData = std::move(sendData)](
               const clients::PieceData& data, int64_t fileSize, bool last) -> commons::Status {
      if (auto s = sendData(data, fileSize, last); !s) return s;
      trafficWatcher_->ReportPieceProcessedTraffic(ctx, *state, name, clientAddress, fileSize,
                                                   static_cast<int64_t>(data.size()));
      return {};
    };
  }

  // Streams the held file. A piece is handed on once the next one has been read, so that the
  // piece whose read reached the end of the file carries `last` whatever the record says; an
  // empty file hands over one empty last piece. `sentAny` tells whether a byte went out.
  commons::Status SendFullFile(const commons::Context& ctx, const std::string& name,
                               const FileState& record, const clients::SendDownloadData& send,
                               bool& sentAny) {
    logger_->Debugfc(ctx, "Sending cached file %s to client", name);
    std::optional<std::string> held;
    auto streamed = storage::file::StreamFileInPieces(
        ctx, record.FilePath, kAllPieces,
        [&](const commons::Context&, std::string piece, int) -> commons::Status {
          if (held) {
            sentAny = true;
            if (auto s = send(clients::PieceData::FromString(std::move(*held)), record.Size, false);
                !s) {
              return s;
            }
          }
          held = std::move(piece);
          return {};
        });
    if (!streamed) return streamed;
    sentAny = true;
    return send(clients::PieceData::FromString(held ? std::move(*held) : std::string()),
                record.Size, true);
  }

  void StartSharedDownload(const commons::Context& ctx, const DownloadArgs& args,
                           clients::FilePiecesSenderPtr sender) {
    // The first requester's values and metadata, not its end: others may be waiting.
    commons::Context downloadCtx = commons::WithoutCancel(ctx);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    ReapLocked();
    tasks_.push_back(Task{done, std::thread([this, done, downloadCtx, args, sender] {
                            clients::Result result;
                            try {
                              result = DownloadFromPeersShared(downloadCtx, args, *sender);
                            } catch (const std::exception& e) {
                              logger_->Errorfc(downloadCtx, "Recovered from: %s", e.what());
                              result = Failed(commons::Errorf(commons::kinds::kInternal,
                                                              "download failed: %s", e.what()));
                            }
                            sender->NotifyResultToClients(downloadCtx, std::move(result));
                            done->store(true);
                          })});
  }

  void ReapLocked() {
    auto ended =
        std::partition(tasks_.begin(), tasks_.end(), [](const Task& t) { return !*t.done; });
    for (auto it = ended; it != tasks_.end(); ++it) it->thread.join();
    tasks_.erase(ended, tasks_.end());
  }

  // A work file that an earlier download of the file left behind (it failed, or the peer stopped)
  // holds pieces that no batch of this download fetches again: its requesters get them from the
  // work file, in order with the rest. Each is checked against its record first; a work file whose
  // bytes no longer match it is forgotten, and the download starts afresh.
  commons::Status HandOverHeldPieces(const commons::Context& ctx, const DownloadArgs& args,
                                     clients::FilePiecesSender& sender) {
    auto record = bitfieldStorage_->FileStateIfExist(ctx, args.name);
    if (!record || !*record) return {};
    const FileState& held = **record;
    if (held.Status == FileStatus::kFileStatusFinished || held.Pieces.empty() || held.Size <= 0 ||
        (!held.FilePath.empty() && held.FilePath != args.workFile)) {
      return {};
    }
    auto file = commons::io::PositionalFile::Open(args.workFile, O_RDONLY);
    if (!file) return {};  // the planning forgets a record without its file
    auto readPiece = [&](int index, int64_t size) -> commons::Result<common::pieces::PieceBuffer> {
      auto piece = common::pieces::PieceBuffer::Allocate();
      const size_t want =
          static_cast<size_t>(std::clamp<int64_t>(size, 0, common::pieces::kPieceSize));
      auto got = (*file)->ReadFullAt(std::span<char>(piece.data(), want),
                                     static_cast<int64_t>(index) * common::pieces::kPieceSize);
      if (!got) return commons::Unexpected(got.error());
      piece.set_size(*got);
      return piece;
    };
    for (const auto& [index, meta] : held.Pieces) {
      auto piece = readPiece(index, meta.Size);
      if (piece && common::pieces::NewMetaPiece(piece->bytes()) == meta) continue;
      logger_->Warningfc(ctx,
                         "Piece %d of the work file %s does not match its record; downloading %s "
                         "afresh",
                         index, args.workFile, args.name);
      if (auto removed = bitfieldStorage_->RemoveFileState(ctx, args.name); !removed) {
        return commons::Unexpected(removed.error());
      }
      std::error_code ignored;
      std::filesystem::remove(args.workFile, ignored);
      return {};
    }
    for (const auto& [index, meta] : held.Pieces) {
      auto piece = readPiece(index, meta.Size);
      if (!piece) return commons::Unexpected(piece.error());
      PieceEvent event;
      event.PieceNumber = index;
      event.Content = std::move(*piece);
      if (auto sent = sender.SendPieceToClients(ctx, std::move(event), held.Size, **file); !sent) {
        return sent;
      }
    }
    logger_->Infofc(ctx, "Handed %d pieces of %s from its work file to its requesters",
                    held.Pieces.size(), args.name);
    return {};
  }

  clients::Result DownloadFromPeersShared(const commons::Context& ctx, const DownloadArgs& args,
                                          clients::FilePiecesSender& sender) {
    if (auto held = HandOverHeldPieces(ctx, args, sender); !held) return Failed(held.error());
    const commons::Duration maxDelay = Config()->GetMaximumErrorDelay();
    commons::Duration delay = maxDelay / 32;
    auto recorder = std::make_shared<Recorder>();
    const auto buffers = common::pieces::PieceBufferPool::Create(pieceBuffers_);
    WorkFileCarry carry;
    PeersBlacklist blacklist;
    const auto start = std::chrono::system_clock::now();
    int64_t retries = 0;
    std::vector<uint8_t> trackerChecksum;
    for (;;) {
      AttemptOutcome outcome = GetMetainfoCalcBitmapDownloadAndAggregate(
          ctx, args, trackerChecksum, sender, *recorder, blacklist, buffers, carry);
      trackerChecksum = std::move(outcome.trackerChecksum);
      if (outcome.status) break;
      const commons::Error& err = outcome.status.error();
      if (auto reason = error_type::ReasonOf(err)) {
        logger_->Debugfc(ctx, "Recalculating downloads (reason: %s)", *reason);
        continue;
      }
      if (retries > Config()->GetMaximumNumberOfCallRetries()) {
        logger_->Debugfc(ctx, "No more retries, sending error result. error: %+v", err);
        return Failed(err);
      }
      logger_->Errorfc(ctx,
                       "Error occurred while downloading file %s, a retry may happen. Error "
                       "message: %v",
                       args.name, err);
      (void)sleep_(ctx, delay);
      if (auto final = HandleDownloadError(ctx, err, blacklist)) {
        logger_->Errorfc(ctx,
                         "Download aborted without retrying due to a non recoverable error; "
                         "downloaded from: %s. Error: %+v",
                         BuildSummary(ToDownloadInfo(recorder->PieceInfos)), *final);
        return Failed(*final);
      }
      delay = std::min(delay * 2, maxDelay);
      ++retries;
    }
    const auto finish = std::chrono::system_clock::now();
    commons::Duration duration = finish - start;
    if (recorder->ChecksumDuration > commons::Duration::zero()) {
      duration -= recorder->ChecksumDuration;
    }
    recorder->FileInfo = common::model::stats::FileInfo{duration, start, finish};
    auto summary = PrintSummary(ctx, *logger_, *recorder, args.name, args.target);
    clients::Result result;
    result.Recorder = recorder;
    if (!summary) result.Err = summary.error();
    return result;
  }

  // None: retry; an error: the download ends with it.
  std::optional<commons::Error> HandleDownloadError(const commons::Context& ctx,
                                                    const commons::Error& err,
                                                    PeersBlacklist& blacklist) {
    if (error_type::IsKind(err, error_type::kCriticalTrackerError)) {
      // Not under the download's context: that one may have ended, the tracker did not.
      auto [registerCtx, release] =
          commons::WithTimeout(commons::Context::Background(), Config()->GetMaximumCallTimeout());
      auto registered = trackerService_->RegisterOnTracker(registerCtx);
      release();
      if (!registered) {
        logger_->Warningfc(ctx,
                           "Error while trying to register to tracker %s again. Tracker "
                           "might be down",
                           Config()->GetTrackerUrl());
        return registered.error();
      }
      return std::nullopt;
    }
    if (error_type::IsKind(err, error_type::kCriticalPeerError)) {
      if (auto peer = error_type::PeerIdOf(err)) ++blacklist[*peer];
      return std::nullopt;
    }
    if (error_type::IsKind(err, error_type::kNonRecoverableError)) return err;
    return std::nullopt;
  }

  AttemptOutcome GetMetainfoCalcBitmapDownloadAndAggregate(
      const commons::Context& ctx, const DownloadArgs& args,
      const std::vector<uint8_t>& trackerChecksum, clients::FilePiecesSender& sender,
      Recorder& recorder, const PeersBlacklist& blacklist,
      const std::shared_ptr<common::pieces::PieceBufferPool>& buffers, WorkFileCarry& carry) {
    const auto config = Config();
    const int64_t capacity = std::max<int64_t>(
        1, config->GetNumberOfDownloadFromPeerWorkers() * config->GetMaximumPeersToServe());
    EventQueue events(static_cast<size_t>(capacity));
    auto [callCtx, releaseCall] = commons::WithTimeout(ctx, config->GetMaximumCallTimeout());

    AttemptOutcome outcome;
    const auto began = std::chrono::steady_clock::now();
    tracker_pb::GetPeersInfoRequest request;
    request.set_client_url(config->GetSelfGrpcAddress());
    request.set_filename(args.name);
    request.set_checksum(std::string(trackerChecksum.begin(), trackerChecksum.end()));
    auto info = trackerService_->PeersInfo(callCtx, request);
    if (!info) {
      releaseCall();
      events.Close();
      outcome.status = commons::Unexpected(error_type::CriticalTrackerError(
          commons::Errorf("could not get file download info from tracker on url %s. %+v",
                          config->GetTrackerUrl(), info.error())));
      return outcome;
    }
    outcome.trackerChecksum.assign(info->checksum().begin(), info->checksum().end());
    const std::vector<PeerInfo> peers(info->peers().begin(), info->peers().end());
    auto plan =
        planning_.CalculateBitfieldFullMap(callCtx, args.name, args.workFile, peers, blacklist);
    releaseCall();
    if (!plan) {
      events.Close();
      outcome.status = commons::Unexpected(plan.error());
      return outcome;
    }
    if (plan->accepted.empty()) {
      events.Close();
      outcome.status = commons::Unexpected(
          commons::Errorf("no peers to download from. Filename: %s", args.name));
      return outcome;
    }
    logger_->Debugfc(ctx, "Tracker information calculated in %v. Found %d peers to download from",
                     std::chrono::steady_clock::now() - began, plan->accepted.size());

    (void)events.Send(ctx, MetaPropertiesEvent{outcome.trackerChecksum, info->size(), true,
                                               config->GetTrackerUrl()});
    outcome.status = StartAggregating(ctx, args, *info, peers, *plan, outcome.trackerChecksum,
                                      sender, recorder, blacklist, buffers, carry, events);
    events.Close();
    return outcome;
  }

  commons::Status StartAggregating(const commons::Context& ctx, const DownloadArgs& args,
                                   const tracker_pb::GetPeersInfoResponse& info,
                                   const std::vector<PeerInfo>& peers, PlanMap& plan,
                                   const std::vector<uint8_t>& trackerChecksum,
                                   clients::FilePiecesSender& sender, Recorder& recorder,
                                   const PeersBlacklist& blacklist,
                                   const std::shared_ptr<common::pieces::PieceBufferPool>& buffers,
                                   WorkFileCarry& carry, EventQueue& events) {
    auto counts = CountPiecesToDownload(plan.map, info.size());
    if (!counts) return commons::Unexpected(counts.error());
    if (counts->downloadable == 0 && counts->held == 0) {
      if (counts->total == 0) {
        return commons::Unexpected(commons::Errorf("file is not available in the network"));
      }
      return commons::Unexpected(commons::Errorf("pieces state invalid, recalculating"));
    }
    auto state = std::make_shared<DownloadRequestState>();
    auto lists = FindPiecesNumbersToDownload(plan.map, plan.accepted, state->missingPieces);
    state->filename = args.name;
    state->peersInfo = peers;
    state->totalPieces = counts->total;
    state->target = args.workFile;
    state->needed = counts->needed;

    // The attempt's own child of the download context: once aggregation has returned nobody reads
    // this batch's events, so its senders and calls in flight are ended with it.
    auto [attemptCtx, endAttempt] = commons::WithCancel(ctx);
    auto [batchCtx, cancelBatch] = commons::WithCancel(attemptCtx);
    auto peersToDownload = std::make_shared<PeersToDownload>();
    commons::Status status;
    {
      PeerTasks tasks;
      auto trigger = std::make_shared<GuardedTrigger>(workers_->NewTrigger(
          {attemptCtx, batchCtx, cancelBatch, state, peersToDownload, buffers}, tasks));
      // The refresh reads a copy: the blacklist changes between attempts while an old relay task
      // may still be asking.
      RefreshPeersFunc refresh = [this, name = args.name, checksum = trackerChecksum,
                                  blacklistCopy = blacklist](const commons::Context& c) {
        return MorePeersFromTracker(c, name, checksum, blacklistCopy);
      };
      EventQueue in = relay_->DownloadRequestWithRefreshPeers(
          attemptCtx, peers, counts->needed, std::move(refresh),
          [trigger](const PeerInfo& peer, std::vector<int64_t> pieces, EventQueue q) {
            (*trigger)(peer, std::move(pieces), std::move(q));
          },
          cancelBatch, events);
      for (size_t i = 0; i < peers.size(); ++i) {
        if (i < lists.size()) {
          (*trigger)(peers[i], lists[i], in);
        } else {
          tasks.Spawn([in, attemptCtx] { (void)in.Send(attemptCtx, FinishEvent{false, false}); });
        }
      }
      logger_->Infofc(
          ctx, "Starting to download %d pieces for filename %s to path %s from peers: %s",
          counts->downloadable, args.name, args.workFile, BuildSummary(peersToDownload->Counts()));
      status = splicer_->AggregatePieces(ctx, args.name, args.workFile, info.size(), cancelBatch,
                                         sender, events, recorder, &carry);
      cancelBatch();
      trigger->Close();
      events.Close();
      endAttempt();
      tasks.Wait();
    }
    return status;
  }

  commons::Result<std::vector<PeerInfo>> MorePeersFromTracker(const commons::Context& ctx,
                                                              const std::string& name,
                                                              const std::vector<uint8_t>& checksum,
                                                              const PeersBlacklist& blacklist) {
    const auto config = Config();
    const auto began = std::chrono::steady_clock::now();
    tracker_pb::GetMorePeersRequest request;
    request.set_client_url(config->GetSelfGrpcAddress());
    request.set_filename(name);
    request.set_checksum(std::string(checksum.begin(), checksum.end()));
    auto more = trackerService_->MorePeers(ctx, request);
    if (!more) {
      return commons::Unexpected(error_type::CriticalTrackerError(
          commons::Errorf("could not get file download info from tracker on url %s. %+v",
                          config->GetTrackerUrl(), more.error())));
    }
    std::vector<PeerInfo> kept;
    for (const auto& peer : more->peers()) {
      if (!planning_.ShouldSkipPeer(blacklist, peer)) kept.push_back(peer);
    }
    logger_->Debugfc(ctx,
                     "More peers request from tracker calculated in %v. Found %d peers to "
                     "download from",
                     std::chrono::steady_clock::now() - began, kept.size());
    return kept;
  }

  const commons::log::LoggerPtr logger_;
  const config::ServicePtr configService_;
  const SplicerServicePtr splicer_;
  const storage::file::BitfieldStorageServicePtr bitfieldStorage_;
  const config::listener::ListeningRateLimiterPtr downloadThrottle_;
  const tracker::TrackerServicePtr trackerService_;
  const traffic_watcher::TrafficWatcherPtr trafficWatcher_;
  const certificate::ClientCertificateServicePtr certificates_;
  const clients::DownloadingClientsRegistrarPtr registrar_;
  const DownloadResultsProxyPtr relay_;
  const commons::jobutil::Sleeper sleep_;
  // The whole file's bytes are never in memory: one download holds at most this many pieces.
  const size_t pieceBuffers_;
  const PeerWorkersPtr workers_;
  DownloadPlanning planning_;

  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace

send::DownloadServicePtr NewDownloadService(
    const commons::Context& ctx, config::ServicePtr configService,
    const common::LoggerBearer& bearer, SplicerServicePtr splicer,
    storage::file::BitfieldStorageServicePtr bitfieldStorage,
    tracker::TrackerServicePtr trackerService,
    certificate::ClientCertificateServicePtr certificates,
    traffic_watcher::TrafficWatcherPtr trafficWatcher,
    clients::DownloadingClientsRegistrarPtr registrar, DownloadResultsProxyPtr relay,
    commons::jobutil::Sleeper sleep, size_t pieceBuffers) {
  return std::make_shared<DownloadServiceImpl>(
      ctx, std::move(configService), bearer, std::move(splicer), std::move(bitfieldStorage),
      std::move(trackerService), std::move(certificates), std::move(trafficWatcher),
      std::move(registrar), std::move(relay), std::move(sleep), pieceBuffers);
}

}  // namespace p2p::client::peer::download::engine
