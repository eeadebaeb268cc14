// One whole download through the peer's download engine in one process: two ProviderResource
// servers on 127.0.0.1 over TLS (the real piece serving over the file-backed store) hold FILE; a
// tracker in memory answers PeersInfo with both as seeders; the engine (real state store,
// splicer, registrar, relay and per-peer workers) downloads the file into a fresh watch folder
// under WORKDIR and verifies it, while the requester's sink only counts the bytes.
// Usage: download_engine_bench FILE CERT KEY WORKDIR [RUNS] (CERT and KEY: PEM of a certificate
// for 127.0.0.1 and its key). Prints the best of RUNS as "download_engine: seconds=N gbps=N",
// its split (final check, state saves with their time per piece, the rest: transfer and writes),
// the peak RSS of the process (servers and downloader together) and the CPU count.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "access/client/facade/access_client.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "bench/peer_fetch/serving.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/peer/download/clients/downloading_clients_registrar.h"
#include "p2p/client/peer/download/engine/download_service_impl.h"
#include "p2p/client/peer/download/results_proxy.h"
#include "p2p/client/peer/download/splicer.h"
#include "p2p/client/service/tracker/tracker_service.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/common/application/application.h"
#include "p2p/common/logging/logging.h"

namespace {

namespace client = p2p::client;
namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using peer_bench::Fail;

const commons::Context kBg = commons::Context::Background();
const char kName[] = "repo/download_engine.bin";
constexpr int kPeers = 2;

double Seconds(commons::Duration d) { return std::chrono::duration<double>(d).count(); }

// Names every serving peer as a seeder of the whole file; the rest is not called in a download
// that succeeds, or not waited for.
class MemoryTracker final : public client::tracker::TrackerService {
 public:
  explicit MemoryTracker(tracker_pb::GetPeersInfoResponse answer) : answer_(std::move(answer)) {}
  void Close(const commons::Context&) override {}
  commons::Status DeleteFile(const commons::Context&, const std::string&) override { return {}; }
  commons::Result<tracker_pb::GetMorePeersResponse> MorePeers(
      const commons::Context&, const tracker_pb::GetMorePeersRequest&) override {
    return tracker_pb::GetMorePeersResponse();
  }
  commons::Result<tracker_pb::GetPeersInfoResponse> PeersInfo(
      const commons::Context&, const tracker_pb::GetPeersInfoRequest&) override {
    return answer_;
  }
  commons::Status RegisterOnTracker(const commons::Context&) override { return {}; }
  commons::Status ReportFile(const commons::Context&, std::span<const uint8_t>, int64_t,
                             const std::string&, std::span<const uint8_t>) override {
    return {};
  }
  commons::Status ReportPiece(const commons::Context&, std::span<const uint8_t>, const std::string&,
                              int) override {
    return {};
  }
  void QueuePieceReport(const commons::Context&, std::span<const uint8_t>, const std::string&,
                        int) override {}
  void SetCompanionTracker(const commons::Context&,
                           p2p::common::bridge::LeanTrackerServicePtr) override {}
  void SetObserver(const commons::Context&,
                   client::tracker::AvailabilityReporterObserverPtr) override {}
  void SetReleaseBundleConsumer(const commons::Context&,
                                client::tracker::ReleaseBundleConsumer) override {}

 private:
  const tracker_pb::GetPeersInfoResponse answer_;
};

// The state store with the time of its piece saves counted.
class TimedStore final : public client::storage::file::BitfieldStorageService {
 public:
  explicit TimedStore(client::storage::file::BitfieldStorageServicePtr inner)
      : inner_(std::move(inner)) {}

  commons::Status ErrorDownloading(const commons::Context& ctx, const std::string& n) override {
    return inner_->ErrorDownloading(ctx, n);
  }
  bool FileFinished(const commons::Context& ctx, const std::string& n) override {
    return inner_->FileFinished(ctx, n);
  }
  commons::Result<client::storage::file::FileState> FileState(const commons::Context& ctx,
                                                              const std::string& n,
                                                              const std::string& p) override {
    return inner_->FileState(ctx, n, p);
  }
  commons::Result<std::optional<client::storage::file::FileState>> FileStateIfExist(
      const commons::Context& ctx, const std::string& n) override {
    return inner_->FileStateIfExist(ctx, n);
  }
  std::pair<std::string, std::optional<client::storage::file::FileState>>
  FileStateIfExistByFilePath(const commons::Context& ctx, const std::string& p) override {
    return inner_->FileStateIfExistByFilePath(ctx, p);
  }
  commons::Status FinishDownloading(const commons::Context& ctx, const std::string& n,
                                    const std::string& p, std::span<const uint8_t> checksum,
                                    int64_t size) override {
    return inner_->FinishDownloading(ctx, n, p, checksum, size);
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> KnownFiles(
      const commons::Context& ctx) override {
    return inner_->KnownFiles(ctx);
  }
  commons::Result<client::storage::file::FileState> RecalculateFileState(
      const commons::Context& ctx, const std::string& n, const std::string& p) override {
    return inner_->RecalculateFileState(ctx, n, p);
  }
  commons::Status RemoveFileState(const commons::Context& ctx, const std::string& n) override {
    return inner_->RemoveFileState(ctx, n);
  }
  commons::Status SavePieceAvailable(const commons::Context& ctx, const std::string& n,
                                     const std::string& p, int64_t size, int index,
                                     std::span<const char> bytes) override {
    const auto start = std::chrono::steady_clock::now();
    auto s = inner_->SavePieceAvailable(ctx, n, p, size, index, bytes);
    const auto took = std::chrono::steady_clock::now() - start;
    nanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    ++saves_;
    return s;
  }

  void ResetCounts() {
    nanos_ = 0;
    saves_ = 0;
  }
  commons::Duration Total() const { return commons::Duration(nanos_.load()); }
  int64_t Saves() const { return saves_.load(); }

 private:
  const client::storage::file::BitfieldStorageServicePtr inner_;
  std::atomic<int64_t> nanos_{0};
  std::atomic<int64_t> saves_{0};
};

struct Figure {
  commons::Duration total{}, check{}, saves{};
  int64_t saveCount = 0, bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs =
      peer_bench::RunsOrUsage(argc, argv, 5, "download_engine_bench FILE CERT KEY WORKDIR [RUNS]");
  // As the peer does; PIECE_BENCH_MALLOC_DEFAULTS keeps glibc's defaults, for comparison.
  if (std::getenv("PIECE_BENCH_MALLOC_DEFAULTS") == nullptr) {
    p2p::common::application::BoundAllocatorForPieceTraffic();
  }
  const std::string work = argv[4];
  const peer_bench::ServedFile file = peer_bench::OpenServedFile(argv, kName);
  const int64_t size = file.info->Size;
  const int64_t total = static_cast<int64_t>(file.info->Pieces.size());

  // Serving side: the shared library's piece serving with the offline token check.
  peer_bench::QuietBearer bearer;
  const peer_bench::TokenServing serving = peer_bench::StartTokenServing(bearer, kName);

  std::vector<peer_bench::ProviderServer> servers;
  tracker_pb::GetPeersInfoResponse answer;
  answer.set_size(size);
  answer.set_checksum(std::string(file.info->Checksum.begin(), file.info->Checksum.end()));
  const std::string bitfield = [&] {
    std::string b(static_cast<size_t>((total + 7) / 8), '\0');
    for (int64_t i = 0; i < total; ++i) b[i / 8] |= static_cast<char>(1 << (i % 8));
    return b;
  }();
  for (int p = 0; p < kPeers; ++p) {
    servers.push_back(peer_bench::StartProviderServer(serving, bearer, file));
    auto* peer = answer.add_peers();
    peer->set_client_url("127.0.0.1:" + std::to_string(servers.back().port));
    peer->set_peer_id(peer->client_url());
    peer->set_peer_type(tracker_pb::PeerInfo::SEEDER);
    peer->set_bitfield(bitfield);
  }

  // Downloading side.
  std::filesystem::create_directories(work + "/watch");
  auto config = client::config::NewService(bearer, client::config::ClientConfigBuilder()
                                                       .WatchFolder(work + "/watch")
                                                       .StateFilePath(work + "/state.cbor")
                                                       .SelfGrpcAddress("127.0.0.1:1")
                                                       .TrackerUrl("memory")
                                                       .MaximumMBToKeep(1 << 20)
                                                       .Build());
  auto timed = std::make_shared<TimedStore>(
      client::storage::file::NewBitfieldStorageService(kBg, config, bearer));
  auto tracker = std::make_shared<MemoryTracker>(answer);
  auto engine = client::peer::download::engine::NewDownloadService(
      kBg, config, bearer,
      client::peer::download::NewSplicerService(kBg, config, bearer, timed, tracker), timed,
      tracker, std::make_shared<peer_bench::OneRoot>(file.certPem), nullptr,
      client::peer::download::clients::NewDownloadingClientsRegistrar(config, timed, bearer),
      client::peer::download::NewDownloadResultsProxy(kBg, config, bearer));
  const auto ctx =
      access_client::traceid_appender::AppendToOutgoingContext(kBg, "user-auth", serving.token);

  Figure best;
  for (int r = 0; r < runs; ++r) {
    timed->ResetCounts();
    std::atomic<int64_t> received{0};
    const auto start = std::chrono::steady_clock::now();
    auto result = engine->DownloadFromPeers(
        ctx, "bench", kName, "",
        [&](const client::peer::download::clients::PieceData& data, int64_t,
            bool) -> commons::Status {
          received += static_cast<int64_t>(data.size());
          return {};
        },
        false);
    Figure f;
    f.total = std::chrono::steady_clock::now() - start;
    if (result.Err) Fail("download failed: " + result.Err->Verbose());
    if (received != size)
      Fail("the requester received " + std::to_string(received.load()) + " of " +
           std::to_string(size) + " bytes");
    if (!result.Recorder || result.Recorder->ChecksumDuration <= commons::Duration::zero())
      Fail("the download was not verified");
    f.check = result.Recorder->ChecksumDuration;
    f.saves = timed->Total();
    f.saveCount = timed->Saves();
    f.bytes = received;
    if (r == 0 || f.total < best.total) best = f;
    // Forget the file (and delete it), so the next run downloads it again.
    if (auto s = timed->RemoveFileState(kBg, kName); !s) Fail(s.error().message());
  }

  const double seconds = Seconds(best.total);
  std::printf("download_engine: seconds=%.3f gbps=%.3f pieces=%lld peers=%d\n", seconds,
              static_cast<double>(best.bytes) / 1e9 / seconds, static_cast<long long>(total),
              kPeers);
  std::printf(
      "split: final_check_s=%.3f state_saves_s=%.3f (%lld saves, %.1f us a piece) "
      "transfer_and_write_s=%.3f\n",
      Seconds(best.check), Seconds(best.saves), static_cast<long long>(best.saveCount),
      best.saveCount ? Seconds(best.saves) * 1e6 / static_cast<double>(best.saveCount) : 0.0,
      Seconds(best.total - best.check - best.saves));
  peer_bench::PrintProcessFigures();
  engine.reset();
  for (auto& s : servers) s.server->Shutdown(std::chrono::system_clock::now());
  access_client::facade::ResetAccessClientInstancesForTest();
  return 0;
}
