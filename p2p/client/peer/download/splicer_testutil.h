// Test helpers of the splicer: one download over a real file state store, a real registrar and
// pieces sender with one requester, piece reports that a slow task takes from a bounded queue,
// and events built from a file whose every byte tells where it belongs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "commons/crypto/primitives.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/peer/download/clients/delivery_testutil.h"
#include "p2p/client/peer/download/clients/downloading_clients_registrar.h"
#include "p2p/client/peer/download/splicer.h"
#include "p2p/client/storage/file/storage_testutil.h"

namespace p2p::client::peer::download::testutil {

using clients::testutil::FileBytes;
using clients::testutil::PieceBytes;
using clients::testutil::RecordingClient;
using common::pieces::kPieceSize;
using commons::log::Level;
using namespace std::chrono_literals;

inline constexpr int64_t kMiB = 1048576;
inline constexpr char kSpliceName[] = "repo/a.bin";
inline constexpr char kTrackerId[] = "tracker:8852";
inline constexpr char kPeerA[] = "peer-a:8088";
inline constexpr char kPeerB[] = "peer-b:8088";

inline std::vector<uint8_t> Sha256Of(const std::string& bytes) {
  auto raw = commons::crypto::primitives::HexDecode(commons::crypto::primitives::Sha256Hex(bytes));
  return std::vector<uint8_t>(raw->begin(), raw->end());
}

inline std::string HexOf(const std::vector<uint8_t>& bytes) {
  return commons::crypto::primitives::HexEncode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A piece event with `bytes` as its content; no content at all when `bytes` is empty.
inline PieceEvent SplicePiece(int64_t number, const std::string& bytes, std::string peer = kPeerA) {
  PieceEvent event;
  event.PieceNumber = number;
  if (!bytes.empty()) {
    event.Content = common::pieces::PieceBuffer::Allocate();
    std::memcpy(event.Content.data(), bytes.data(), bytes.size());
    event.Content.set_size(bytes.size());
  }
  event.OriginPeerId = peer;
  event.PieceInfo.PeerId = peer;
  return event;
}

inline MetaPropertiesEvent SpliceMeta(std::vector<uint8_t> checksum, int64_t size, bool full,
                                      std::string origin) {
  return MetaPropertiesEvent{std::move(checksum), size, full, std::move(origin)};
}

// The tracker client as the splicer sees it: piece reports go into a bounded queue that a slow
// task empties, as the real client's queue does; a full queue drops the report. Nothing else is
// called.
class SlowPieceReports final : public tracker::TrackerService {
 public:
  struct Report {
    std::vector<uint8_t> checksum;
    std::string name;
    int piece;
  };

  SlowPieceReports(commons::Duration delay, size_t capacity)
      : delay_(delay), capacity_(capacity), task_([this] { Drain(); }) {}
  ~SlowPieceReports() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    task_.join();
  }

  void QueuePieceReport(const commons::Context&, std::span<const uint8_t> checksum,
                        const std::string& name, int pieceNumber) override {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= capacity_) {
        ++dropped_;
        return;
      }
      queue_.push_back({{checksum.begin(), checksum.end()}, name, pieceNumber});
    }
    cv_.notify_one();
  }
  // Waits until every queued report has been taken.
  std::vector<Report> Reported() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
    return reported_;
  }

  void Close(const commons::Context&) override {}
  commons::Status DeleteFile(const commons::Context&, const std::string&) override { return {}; }
  commons::Result<tracker::tracker_pb::GetMorePeersResponse> MorePeers(
      const commons::Context&, const tracker::tracker_pb::GetMorePeersRequest&) override {
    return tracker::tracker_pb::GetMorePeersResponse();
  }
  commons::Result<tracker::tracker_pb::GetPeersInfoResponse> PeersInfo(
      const commons::Context&, const tracker::tracker_pb::GetPeersInfoRequest&) override {
    return tracker::tracker_pb::GetPeersInfoResponse();
  }
  commons::Status RegisterOnTracker(const commons::Context&) override { return {}; }
  commons::Status ReportFile(const commons::Context&, std::span<const uint8_t>, int64_t,
                             const std::string&, std::span<const uint8_t>) override {
    return {};
  }
  commons::Status ReportPiece(const commons::Context&, std::span<const uint8_t>, const std::string&,
                              int) override {
    ADD_FAILURE() << "the splicer must not wait for a piece report";
    return {};
  }
  void SetCompanionTracker(const commons::Context&,
                           common::bridge::LeanTrackerServicePtr) override {}
  void SetObserver(const commons::Context&, tracker::AvailabilityReporterObserverPtr) override {}
  void SetReleaseBundleConsumer(const commons::Context&, tracker::ReleaseBundleConsumer) override {}

 private:
  void Drain() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      Report next = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      std::this_thread::sleep_for(delay_);
      lock.lock();
      busy_ = false;
      reported_.push_back(std::move(next));
      cv_.notify_all();
    }
  }

  const commons::Duration delay_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Report> queue_;
  std::vector<Report> reported_;
  size_t dropped_ = 0;
  bool busy_ = false;
  bool closed_ = false;
  std::thread task_;
};

// The real pieces sender with seams: it notes the order in which the splicer writes and hands on
// pieces, and fails the write or the hand-off of chosen pieces.
class NotingSender final : public clients::FilePiecesSender {
 public:
  explicit NotingSender(clients::FilePiecesSenderPtr inner) : inner_(std::move(inner)) {}

  commons::Status FinishSavingFile(const commons::Context& ctx, const std::string& name,
                                   const std::string& workPath, std::span<const uint8_t> checksum,
                                   int64_t size) override {
    return inner_->FinishSavingFile(ctx, name, workPath, checksum, size);
  }
  void NotifyResultToClients(const commons::Context& ctx, clients::Result result) override {
    inner_->NotifyResultToClients(ctx, std::move(result));
  }
  commons::Status SavePieceToFile(const commons::Context& ctx, const PieceEvent& event,
                                  commons::io::WriterAt& writer) override {
    if (failWrite.contains(event.PieceNumber)) {
      return commons::Unexpected(commons::Error(commons::kinds::kUnavailable, "disk full"));
    }
    written.push_back(event.PieceNumber);
    return inner_->SavePieceToFile(ctx, event, writer);
  }
  commons::Status SendPieceToClients(const commons::Context& ctx, PieceEvent event,
                                     int64_t fileSize,
                                     const commons::io::ReaderAt& reader) override {
    handed.push_back(event.PieceNumber);
    if (failHandOff.contains(event.PieceNumber)) {
      return commons::Unexpected(commons::Error(commons::kinds::kUnavailable, "clients gone"));
    }
    return inner_->SendPieceToClients(ctx, std::move(event), fileSize, reader);
  }

  // Touched by the splicer's main loop only; read by the test after the call.
  std::set<int64_t> failWrite;
  std::set<int64_t> failHandOff;
  std::vector<int64_t> written;
  std::vector<int64_t> handed;

 private:
  clients::FilePiecesSenderPtr inner_;
};

// A file state store in memory that only keeps pieces: for loads where saving the state file
// per piece would measure the state file, not the splicer.
class PiecesInMemory final : public storage::file::BitfieldStorageService {
 public:
  commons::Status ErrorDownloading(const commons::Context&, const std::string&) override {
    return {};
  }
  bool FileFinished(const commons::Context&, const std::string&) override { return false; }
  commons::Result<storage::file::FileState> FileState(const commons::Context&,
                                                      const std::string& name,
                                                      const std::string& path) override {
    std::lock_guard lock(mu_);
    storage::file::FileState state;
    state.Filename = name;
    state.FilePath = path;
    for (int piece : pieces_) state.Pieces[piece] = {};
    return state;
  }
  commons::Result<std::optional<storage::file::FileState>> FileStateIfExist(
      const commons::Context&, const std::string&) override {
    return std::optional<storage::file::FileState>();
  }
  std::pair<std::string, std::optional<storage::file::FileState>> FileStateIfExistByFilePath(
      const commons::Context&, const std::string&) override {
    return {};
  }
  commons::Status FinishDownloading(const commons::Context&, const std::string&, const std::string&,
                                    std::span<const uint8_t>, int64_t) override {
    return {};
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> KnownFiles(
      const commons::Context&) override {
    return {};
  }
  commons::Result<storage::file::FileState> RecalculateFileState(const commons::Context& ctx,
                                                                 const std::string& name,
                                                                 const std::string& path) override {
    return FileState(ctx, name, path);
  }
  commons::Status RemoveFileState(const commons::Context&, const std::string&) override {
    std::lock_guard lock(mu_);
    pieces_.clear();
    return {};
  }
  commons::Status SavePieceAvailable(const commons::Context&, const std::string&,
                                     const std::string&, int64_t, int index,
                                     std::span<const char>) override {
    std::lock_guard lock(mu_);
    pieces_.insert(index);
    return {};
  }

 private:
  std::mutex mu_;
  std::set<int> pieces_;
};

struct SpliceSettings {
  bool skipChecksum = false;
  int64_t workers = 0;  // 0: the defaults (5 workers x 40 peers)
  int64_t peers = 0;
  commons::Duration window = 1h;  // only control events flush the heap
  commons::Duration reportDelay = 0ms;
  bool storeInMemory = false;      // PiecesInMemory instead of the real store
  int64_t heapPiecesCacheMax = 0;  // the sender's; 0: its default (100)
};

// One download of kSpliceName over a real file state store, a real registrar and sender with one
// recording requester, and slow piece reports.
class SplicerFixture : public ::testing::Test {
 protected:
  void SetUp() override { Configure({}); }

  // A fresh folder, state store, registrar and splicer.
  void Configure(const SpliceSettings& settings) {
    sender_.reset();
    results_.reset();
    splicer_.reset();
    tracker_.reset();
    store_.reset();
    config_.reset();
    folder_ = std::make_unique<storage::file::testutil::StoreFolder>();
    config_ = config::NewService(folder_->bearer,
                                 config::ClientConfigBuilder()
                                     .StateFilePath(folder_->StatePath())
                                     .SkipChecksumVerification(settings.skipChecksum)
                                     .NumberOfDownloadFromPeerWorkers(settings.workers)
                                     .MaximumPeersToServe(settings.peers)
                                     .ClientsHeapPiecesCacheMax(settings.heapPiecesCacheMax)
                                     .Build());
    store_ = settings.storeInMemory
                 ? std::make_shared<PiecesInMemory>()
                 : storage::file::BitfieldStorageServicePtr(folder_->Open(config_));
    registrar_ = clients::NewDownloadingClientsRegistrar(config_, store_, folder_->bearer);
    tracker_ = std::make_shared<SlowPieceReports>(settings.reportDelay, 64);
    splicer_ = NewSplicerService(commons::Context::Background(), config_, folder_->bearer, store_,
                                 tracker_, SplicerOptions{.drainWindow = settings.window});
    std::filesystem::create_directories(std::filesystem::path(WorkPath()).parent_path());
  }
  std::vector<std::string> Logged(Level level, std::string_view part) {
    return folder_->bearer.logger->Find(level, part);
  }

  std::string WorkPath() const { return folder_->Path("a.bin") + ".downloading"; }
  std::string FinalPath() const { return folder_->Path("a.bin"); }

  // A new download: one requester, and the sender its registration made.
  void NewDownload(clients::SendDownloadData send = nullptr) {
    client_ = std::make_unique<RecordingClient>();
    auto registration = registrar_->RegisterClientForFile(commons::Context::Background(),
                                                          send ? send : client_->Fn(),
                                                          "127.0.0.1:1", kSpliceName, WorkPath());
    ASSERT_NE(registration.Sender, nullptr);
    results_ = registration.Results;
    sender_ = std::make_unique<NotingSender>(registration.Sender);
  }

  // One batch whose events are all queued before the call.
  commons::Status Batch(int64_t size, std::vector<DownloadEvent> events,
                        const commons::Context& ctx = commons::Context::Background()) {
    EventQueue queue(events.size() + 1);
    for (DownloadEvent& e : events) EXPECT_TRUE(queue.Send(ctx, std::move(e)));
    return splicer_->AggregatePieces(ctx, kSpliceName, WorkPath(), size, Cancel(), *sender_, queue,
                                     recorder_, carry_);
  }
  commons::CancelFunc Cancel() {
    return [this] { cancels_.fetch_add(1); };
  }

  // Every piece of a file of `size` bytes, in order, from `peer`.
  static std::vector<DownloadEvent> AllPieces(int64_t size, std::string peer = kPeerA) {
    std::vector<DownloadEvent> out;
    for (int64_t i = 0; i * kPieceSize < size; ++i) {
      out.emplace_back(SplicePiece(i, PieceBytes(i, size), peer));
    }
    return out;
  }
  template <class... Parts>
  static std::vector<DownloadEvent> Join(Parts... parts) {
    std::vector<DownloadEvent> out;
    (std::move(parts.begin(), parts.end(), std::back_inserter(out)), ...);
    return out;
  }
  static std::vector<DownloadEvent> Events(DownloadEvent a) {
    std::vector<DownloadEvent> out;
    out.push_back(std::move(a));
    return out;
  }

  std::optional<storage::file::FileState> Record() {
    auto held = store_->FileStateIfExist(commons::Context::Background(), kSpliceName);
    EXPECT_TRUE(held);
    return held ? *held : std::nullopt;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<storage::file::testutil::StoreFolder> folder_;
  config::ServicePtr config_;
  storage::file::BitfieldStorageServicePtr store_;
  clients::DownloadingClientsRegistrarPtr registrar_;
  std::shared_ptr<SlowPieceReports> tracker_;
  SplicerServicePtr splicer_;
  std::unique_ptr<RecordingClient> client_;
  std::optional<clients::ResultQueue> results_;
  std::unique_ptr<NotingSender> sender_;
  common::model::stats::Recorder recorder_;
  // What the download keeps from batch to batch, when a test sets it.
  WorkFileCarry* carry_ = nullptr;
  std::atomic<int> cancels_{0};
};

}  // namespace p2p::client::peer::download::testutil
