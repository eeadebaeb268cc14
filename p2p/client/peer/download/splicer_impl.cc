#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/io/file_at.h"
#include "commons/utils/osutil/fd.h"
#include "p2p/client/global/error_type/error_type.h"
#include "p2p/client/peer/download/splicer.h"
#include "p2p/client/peer/download/work_file_hash.h"
#include "p2p/common/pieces/piece.h"

namespace p2p::client::peer::download {
namespace {

using common::model::stats::Recorder;
using common::pieces::kPieceSize;
using commons::Clock;
using commons::Context;
using commons::Error;
using commons::Status;
namespace et = error_type;

constexpr size_t kHeapWarningFrom = 500;
constexpr size_t kHeapWarningEvery = 100;

std::string Hex(const std::vector<uint8_t>& bytes) {
  return commons::crypto::primitives::HexEncode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

const char* EventTypeName(const DownloadEvent& event) {
  static constexpr const char* kNames[] = {"MetaPropertiesEvent", "PieceEvent",
                                           "ErrorEvent",          "CanceledEvent",
                                           "FinishEvent",         "FinishBatchEvent"};
  static_assert(std::variant_size_v<DownloadEvent> == std::size(kNames));
  return kNames[event.index()];
}

// The file being assembled, as the call knows it.
struct FileMeta {
  std::vector<uint8_t> checksum;  // expected raw SHA-256; empty while unknown
  commons::Duration checksumDuration{};
  int64_t size = 0;  // expected bytes
  std::string filePath;
  std::string filename;

  std::string ToString() const {
    return commons::Sprintf(
        "{checksum:%s checksumDuration:%v size:%d filePath:%s fileRef:%s filename:%s}",
        Hex(checksum), checksumDuration, size, filePath, filePath, filename);
  }
};

// The drainer's queue of events from the main loop. A pending hand-off keeps its event in a
// shared cell, so that a Select that took another case leaves the event with the main loop.
using DrainerInput = commons::Channel<std::shared_ptr<DownloadEvent>>;

// The drainer task: pieces wait in a heap and leave in ascending order at every tick of the
// window and before every other event, so that no control event overtakes earlier pieces.
class Drainer {
 public:
  Drainer(Context ctx, DrainerInput in, EventQueue out, Recorder& recorder,
          commons::log::Logger& logger, commons::Duration window)
      : ctx_(std::move(ctx)),
        in_(std::move(in)),
        out_(std::move(out)),
        recorder_(recorder),
        logger_(logger),
        window_(window) {}

  void Run() {
    auto nextTick = Clock::now() + window_;
    auto [tickCtx, cancelTick] = commons::WithDeadline(ctx_, nextTick);
    while (!ctx_.Done()) {
      auto got = in_.Recv(tickCtx);
      if (got) {
        DownloadEvent event = std::move(**got);
        got->reset();
        if (auto* piece = std::get_if<PieceEvent>(&event)) {
          PushToHeapAndRecord(std::move(*piece));
        } else {
          DrainBuffer(std::move(event));
        }
      }
      // A busy queue never lets the deadline win a Recv: the clock decides.
      if (Clock::now() >= nextTick) {
        DrainBuffer(std::nullopt);
        cancelTick();
        nextTick = std::max(nextTick + window_, Clock::now());
        std::tie(tickCtx, cancelTick) = commons::WithDeadline(ctx_, nextTick);
      }
    }
    cancelTick();
  }

 private:
  void PushToHeapAndRecord(PieceEvent piece) {
    recorder_.PieceInfos.push_back(piece.PieceInfo);
    heap_.Push(std::move(piece));
    const size_t pending = heap_.Len();
    if (pending >= kHeapWarningFrom && pending % kHeapWarningEvery == 0) {
      logger_.Warningfc(ctx_, "Pieces heap has %d pending pieces", pending);
    }
  }

  void DrainBuffer(std::optional<DownloadEvent> event) {
    while (heap_.Len() > 0) {
      if (!out_.Send(ctx_, heap_.Pop())) {
        logger_.Debugfc(ctx_, "Drainer is canceled, heap size %d", heap_.Len() + 1);
        return;
      }
    }
    if (!event) return;
    const char* name = EventTypeName(*event);
    if (!out_.Send(ctx_, std::move(*event))) {
      logger_.Debugfc(ctx_, "Drainer is canceled, additional event dropped %s", name);
    }
  }

  const Context ctx_;
  const DrainerInput in_;
  const EventQueue out_;
  Recorder& recorder_;
  commons::log::Logger& logger_;
  const commons::Duration window_;
  PiecesHeap heap_;
};

struct Outcome {
  bool finished = false;
  std::optional<Error> err;
};

// One call of AggregatePieces: owned by the caller's task; only the drainer runs beside it.
class Splice {
 public:
  Splice(const Context& ctx, FileMeta meta, std::unique_ptr<commons::io::PositionalFile> file,
         const commons::CancelFunc& cancel, clients::FilePiecesSender& sender, EventQueue events,
         Recorder& recorder, config::ServicePtr configService,
         storage::file::BitfieldStorageService& store, tracker::TrackerService& tracker,
         commons::log::Logger& logger, const SplicerOptions& options, WorkFileCarry* carry)
      : ctx_(ctx),
        meta_(std::move(meta)),
        file_(std::move(file)),
        cancel_(cancel),
        sender_(sender),
        events_(std::move(events)),
        recorder_(recorder),
        configService_(std::move(configService)),
        store_(store),
        tracker_(tracker),
        logger_(logger),
        options_(options),
        carry_(carry) {}
  ~Splice() {
    follower_.reset();
    if (carry_) carry_->digest.Leave(file_->fd());
  }
  Splice(const Splice&) = delete;
  Splice& operator=(const Splice&) = delete;

  Status Run() {
    logger_.Debugfc(ctx_, "Aggregating pieces for %+v", meta_);
    auto config = configService_->GetConfig();
    const int64_t d =
        config->GetNumberOfDownloadFromPeerWorkers() * config->GetMaximumPeersToServe();
    // Both queues get slots even for odd settings: a send case of a Select needs room to land.
    DrainerInput in(static_cast<size_t>(std::max<int64_t>(d / 2, 1)));
    EventQueue out(static_cast<size_t>(std::max<int64_t>(d, 1)));
    const bool hash = !config->GetSkipChecksumVerification();
    if (carry_) {
      carry_->warmer.Start(meta_.filePath, meta_.size);
      follower_.emplace(*file_, hash, carry_->digest.Resume(file_->fd()));
    } else {
      follower_.emplace(*file_, hash);
    }
    if (hash) SeedHasher();

    auto [drainerCtx, stopDrainer] = commons::WithCancel(ctx_);
    Drainer drainer(drainerCtx, in, out, recorder_, logger_, options_.drainWindow);
    std::thread task([&drainer] { drainer.Run(); });
    // Every way out, a throwing one too, ends the drainer before the call's state goes away.
    struct StopDrainer {
      commons::CancelFunc& stop;
      std::thread& task;
      ~StopDrainer() {
        stop();
        task.join();
      }
    } stopOnExit{stopDrainer, task};
    return Loop(in, out);
  }

 private:
  Status Loop(const DrainerInput& in, const EventQueue& out) {
    std::shared_ptr<DownloadEvent> pending;  // taken from the event queue, not yet with the drainer
    bool eventsOpen = true;
    std::optional<Error> significant;
    for (;;) {
      if (ctx_.Done()) return ContextDone();
      std::optional<commons::Result<DownloadEvent>> drained;
      std::optional<commons::Result<DownloadEvent>> incoming;
      std::optional<Status> handed;
      // While a hand-off to the drainer waits, drained events are still taken: the drainer may
      // itself be waiting for room in its output queue.
      commons::Result<size_t> which =
          pending ? commons::Select(ctx_, {out.RecvCase(drained), in.SendCase(pending, handed)})
          : eventsOpen ? commons::Select(ctx_, {out.RecvCase(drained), events_.RecvCase(incoming)})
                       : commons::Select(ctx_, {out.RecvCase(drained)});
      if (!which) return ContextDone();
      if (drained && *drained) {
        DownloadEvent& event = **drained;
        Outcome outcome = ProcessEvent(event);
        significant = ExtractSignificantError(outcome.err, std::move(significant), event);
        if (outcome.finished) return LastPeerFinished(significant);
      } else if (incoming) {
        if (*incoming) {
          pending = std::make_shared<DownloadEvent>(std::move(**incoming));
        } else {
          // Nothing more can come: end the batch after what the drainer holds.
          logger_.Warningfc(ctx_, "Event queue of %s closed before the end of its batch",
                            meta_.filePath);
          eventsOpen = false;
          pending = std::make_shared<DownloadEvent>(FinishBatchEvent{});
        }
      } else if (handed) {
        pending.reset();
      }
    }
  }

  Status ContextDone() {
    return commons::Unexpected(
        commons::Errorf("context is done before finished downloading file %s", meta_.filePath));
  }

  Outcome ProcessEvent(DownloadEvent& event) {
    if (auto* e = std::get_if<ErrorEvent>(&event)) return HandleError(*e);
    if (auto* e = std::get_if<MetaPropertiesEvent>(&event))
      return {false, UpdateMetaProperties(*e)};
    if (auto* e = std::get_if<PieceEvent>(&event)) return {false, ProcessPiece(std::move(*e))};
    if (auto* e = std::get_if<FinishEvent>(&event)) {
      if (!e->RecalculateDownloads) return {};
      cancel_();
      return {false, et::RecalculateError("finished with missing pieces")};
    }
    if (std::holds_alternative<FinishBatchEvent>(event)) {
      cancel_();
      return {true, et::RecalculateError("finished batch")};
    }
    const auto& canceled = std::get<CanceledEvent>(event);
    return {false, et::RecalculateError(commons::Sprintf("canceled. reason: %s", canceled.Reason))};
  }

  // The first real error of a batch stays unless a NonRecoverableError comes; a recalculation
  // request stands only while no real error has occurred.
  std::optional<Error> ExtractSignificantError(std::optional<Error> e, std::optional<Error> s,
                                               const DownloadEvent& event) {
    if (!e) return s;
    const bool recalculate = et::IsKind(*e, et::kRecalculateError);
    if (!recalculate) {
      logger_.Warningfc(ctx_, "Got error while processing event %s: %v", EventTypeName(event), *e);
    }
    if (!s || et::IsKind(*s, et::kRecalculateError)) return e;
    if (et::IsKind(*e, et::kNonRecoverableError)) return e;
    return s;
  }

  Outcome HandleError(const ErrorEvent& e) {
    (void)store_.ErrorDownloading(ctx_, meta_.filename);
    if (!e.AllowFollowingEvents && !e.PeerId.empty()) errorPeers_.insert(e.PeerId);
    cancel_();
    return {false, e.Err};
  }

  std::optional<Error> UpdateMetaProperties(const MetaPropertiesEvent& m) {
    if (!configService_->GetConfig()->GetSkipChecksumVerification()) {
      std::optional<Error> err;
      if (!meta_.checksum.empty() && !m.Checksum.empty() && m.Checksum != meta_.checksum) {
        err = m.HasFullFile ? commons::Errorf(
                                  "peer file %s reported checksum %s and tracker reported "
                                  "checksum %s",
                                  meta_.filename, Hex(m.Checksum), Hex(meta_.checksum))
                            : commons::Errorf(
                                  "peer has partial file %s, although checksum %s was "
                                  "reported, this may lead to a file corruption. Tracker "
                                  "reported checksum is %s",
                                  meta_.filename, Hex(m.Checksum), Hex(meta_.checksum));
      } else if (m.Size != 0 && meta_.size != 0 && m.Size != meta_.size) {
        err = commons::Errorf("peer file %s reported size %d and tracker reported size %d",
                              meta_.filename, m.Size, meta_.size);
      }
      if (err) {
        errorPeers_.insert(m.OriginPeerId);
        cancel_();
        return et::CriticalPeerError(m.OriginPeerId, *err);
      }
    }
    // A peer without a checksum must not switch the final check off.
    if (!m.Checksum.empty()) meta_.checksum = m.Checksum;
    if (m.Size > 0) {
      if (m.Size != meta_.size) {
        logger_.Warningfc(ctx_, "Updating meta file size to %d: %+v", m.Size, meta_);
      }
      meta_.size = m.Size;
    }
    return std::nullopt;
  }

  std::optional<Error> ProcessPiece(PieceEvent p) {
    if (errorPeers_.contains(p.OriginPeerId)) {
      logger_.Debugfc(ctx_,
                      "Rejected processing of piece download event from a peer in an error state "
                      "(%s)",
                      p.OriginPeerId);
      return std::nullopt;
    }
    const int64_t number = p.PieceNumber;
    const auto start = Clock::now();
    Status written = InsideFile(number)
                         ? sender_.SavePieceToFile(ctx_, p, *file_)
                         : Status(commons::Unexpected(commons::Errorf(
                               "piece %d lies outside a file of %d bytes", number, meta_.size)));
    const auto wrote = Clock::now();
    if (!written) {
      return commons::Errorf("Error while writing file %s to %s: %+v", meta_.filename,
                             meta_.filePath, written.error());
    }
    Status saved = store_.SavePieceAvailable(ctx_, meta_.filename, meta_.filePath, meta_.size,
                                             static_cast<int>(number), p.Content.bytes());
    if (!saved) {
      return commons::Errorf("Error while saving state for fileRef %s and piece %d: %+v",
                             meta_.filename, number, saved.error());
    }
    logger_.Tracefc(ctx_, "Saved piece %d to file %s and cache", number, meta_.filename);
    const auto recorded = Clock::now();
    follower_->Written(number, static_cast<int64_t>(p.Content.size()));
    if (carry_) carry_->warmer.Wrote(static_cast<int64_t>(p.Content.size()));
    // The tracker client's queue sends it; a full queue drops it: the piece path never waits.
    tracker_.QueuePieceReport(ctx_, meta_.checksum, meta_.filename, static_cast<int>(number));
    const std::string origin = p.OriginPeerId;
    const auto handing = Clock::now();
    Status sent = sender_.SendPieceToClients(ctx_, std::move(p), meta_.size, *file_);
    const auto handedOn = Clock::now();
    if (!sent) return et::NonRecoverableError(sent.error());
    logger_.Debugfc(ctx_,
                    "Finalizing %s piece #%d from %s; event processed in %v; write pos %v; save "
                    "piece %v; send data: %v",
                    meta_.filePath, number, origin, handedOn - wrote, wrote - start,
                    recorded - wrote, handedOn - handing);
    return std::nullopt;
  }

  // Whether the piece lies within the expected size; the store refuses any other, and a stray
  // offset would grow a sparse file of any size.
  bool InsideFile(int64_t number) const {
    return number >= 0 && meta_.size > 0 && number < (meta_.size + kPieceSize - 1) / kPieceSize;
  }

  Status LastPeerFinished(const std::optional<Error>& s) {
    if (s && et::IsKind(*s, et::kRecalculateError)) {
      auto state = store_.FileState(ctx_, meta_.filename, meta_.filePath);
      if (!state) return commons::Unexpected(state.error());
      const int64_t needed = meta_.size > 0 ? (meta_.size + kPieceSize - 1) / kPieceSize : 0;
      if (static_cast<int64_t>(state->Pieces.size()) < needed) {
        logger_.Debugfc(ctx_,
                        "Finished aggregating all pieces with recalculate request (reason: %s)",
                        et::ReasonOf(*s).value_or(""));
        return commons::Unexpected(*s);
      }
    } else if (s) {
      logger_.Debugfc(ctx_, "Finished aggregating all pieces with error. err: %v", *s);
      return commons::Unexpected(*s);
    }
    auto sums = VerifyChecksum();
    if (!sums) return commons::Unexpected(sums.error());
    if (Status done = sender_.FinishSavingFile(ctx_, meta_.filename, meta_.filePath, sums->Checksum,
                                               sums->Size);
        !done) {
      cancel_();
      return done;
    }
    logger_.Debugfc(ctx_, "Finished aggregating all pieces successfully");
    recorder_.ChecksumDuration = meta_.checksumDuration;
    return {};
  }

  commons::Result<WorkFileHasher::Sums> VerifyChecksum() {
    const auto start = Clock::now();
    WorkFileHasher& hasher = follower_->Drain();
    const int fd = file_->fd();
    if (::fsync(fd) != 0) {
      logger_.Warningfc(ctx_, "Downloaded file sync failed. Error %s",
                        commons::osutil::SysError("fsync", meta_.filePath, errno));
    }
    if (Status cut = CutStaleTail(hasher); !cut) return commons::Unexpected(cut.error());
    if (configService_->GetConfig()->GetSkipChecksumVerification()) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        return commons::Unexpected(commons::osutil::SysError("stat", meta_.filePath, errno));
      }
      meta_.checksumDuration = Clock::now() - start;
      const int64_t size = st.st_size;
      if (size == meta_.size) return WorkFileHasher::Sums{{}, size};
      Discard();
      return commons::Unexpected(et::NonRecoverableError(
          commons::Errorf("downloaded file %s with size %v, doesn't have the same size as the "
                          "tracker file with size %v",
                          meta_.filename, size, meta_.size)));
    }
    auto sums = hasher.Finish(*file_);
    if (!sums) return commons::Unexpected(sums.error());
    meta_.checksumDuration = Clock::now() - start;
    if (meta_.checksum.empty()) return sums;  // no checksum was ever known: nothing to compare
    if (sums->Checksum == meta_.checksum && sums->Size == meta_.size) return sums;
    Discard();
    return commons::Unexpected(et::NonRecoverableError(commons::Errorf(
        "downloaded file %s with size %v and checksum %s, doesn't have the same properties as "
        "the tracker file with size %v and checksum %s",
        meta_.filename, sums->Size, Hex(sums->Checksum), meta_.size, Hex(meta_.checksum))));
  }

  // A work file left by an earlier, longer version of the path keeps its tail, since the work
  // file is never truncated while batches run: cut it before the file is judged.
  Status CutStaleTail(WorkFileHasher& hasher) {
    if (meta_.size <= 0) return {};
    struct stat st {};
    if (::fstat(file_->fd(), &st) != 0) {
      return commons::Unexpected(commons::osutil::SysError("stat", meta_.filePath, errno));
    }
    if (st.st_size <= meta_.size) return {};
    if (::ftruncate(file_->fd(), meta_.size) != 0) {
      return commons::Unexpected(commons::osutil::SysError("truncate", meta_.filePath, errno));
    }
    hasher.Truncated(meta_.size);
    return {};
  }

  // After a failed final check the held pieces cannot be trusted: forget them and the work file,
  // so that the next request starts afresh instead of failing the same way.
  void Discard() {
    if (Status s = store_.RemoveFileState(ctx_, meta_.filename); !s) {
      logger_.Warningfc(ctx_, "Could not forget the pieces of %s: %+v", meta_.filename, s.error());
    }
    if (::unlink(meta_.filePath.c_str()) != 0 && errno != ENOENT) {
      logger_.Warningfc(ctx_, "Could not remove the work file %s: %+v", meta_.filePath,
                        commons::osutil::SysError("remove", meta_.filePath, errno));
    }
  }

  // Pieces that earlier batches left in the work file are read back when the prefix reaches them.
  void SeedHasher() {
    auto held = store_.FileStateIfExist(ctx_, meta_.filename);
    if (!held || !*held || (*held)->FilePath != meta_.filePath) return;
    for (const auto& [index, piece] : (*held)->Pieces) follower_->Held(index, piece.Size);
  }

  const Context ctx_;
  FileMeta meta_;
  const std::unique_ptr<commons::io::PositionalFile> file_;
  const commons::CancelFunc& cancel_;
  clients::FilePiecesSender& sender_;
  const EventQueue events_;
  Recorder& recorder_;
  const config::ServicePtr configService_;
  storage::file::BitfieldStorageService& store_;
  tracker::TrackerService& tracker_;
  commons::log::Logger& logger_;
  const SplicerOptions options_;
  std::set<std::string> errorPeers_;
  WorkFileCarry* const carry_;
  // Reads the work file: ends before it closes.
  std::optional<WorkFileFollower> follower_;
};

class SplicerServiceImpl final : public SplicerService {
 public:
  SplicerServiceImpl(config::ServicePtr configService, commons::log::LoggerPtr logger,
                     storage::file::BitfieldStorageServicePtr bitfieldStorage,
                     tracker::TrackerServicePtr trackerService, SplicerOptions options)
      : logger_(std::move(logger)),
        configService_(std::move(configService)),
        bitfieldStorage_(std::move(bitfieldStorage)),
        trackerService_(std::move(trackerService)),
        options_(options) {}

  Status AggregatePieces(const Context& ctx, const std::string& filename,
                         const std::string& filePath, int64_t size,
                         const commons::CancelFunc& cancel, clients::FilePiecesSender& sender,
                         EventQueue events, Recorder& recorder, WorkFileCarry* carry) override {
    // Never truncated here: pieces written by earlier batches stay.
    auto file = commons::io::PositionalFile::Open(filePath, O_RDWR | O_CREAT, 0644);
    if (!file) return commons::Unexpected(file.error());
    Splice splice(ctx,
                  FileMeta{.checksum = {},
                           .checksumDuration = {},
                           .size = size,
                           .filePath = filePath,
                           .filename = filename},
                  std::move(*file), cancel, sender, std::move(events), recorder, configService_,
                  *bitfieldStorage_, *trackerService_, *logger_, options_, carry);
    return splice.Run();
  }

 private:
  const commons::log::LoggerPtr logger_;
  const config::ServicePtr configService_;
  const storage::file::BitfieldStorageServicePtr bitfieldStorage_;
  const tracker::TrackerServicePtr trackerService_;
  const SplicerOptions options_;
};

}  // namespace

SplicerServicePtr NewSplicerService(const Context& ctx, config::ServicePtr configService,
                                    const common::LoggerBearer& bearer,
                                    storage::file::BitfieldStorageServicePtr bitfieldStorage,
                                    tracker::TrackerServicePtr trackerService) {
  return NewSplicerService(ctx, std::move(configService), bearer, std::move(bitfieldStorage),
                           std::move(trackerService), SplicerOptions{});
}

SplicerServicePtr NewSplicerService(const Context&, config::ServicePtr configService,
                                    const common::LoggerBearer& bearer,
                                    storage::file::BitfieldStorageServicePtr bitfieldStorage,
                                    tracker::TrackerServicePtr trackerService,
                                    SplicerOptions options) {
  return std::make_shared<SplicerServiceImpl>(
      std::move(configService), bearer.GetLogger("splicer_service"), std::move(bitfieldStorage),
      std::move(trackerService), options);
}

}  // namespace p2p::client::peer::download
