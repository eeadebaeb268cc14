// A download batch's data path in one process: three ProviderResource servers on 127.0.0.1 over
// TLS (the real piece serving over the file-backed store, one pread a piece, no throttle) hold one
// file; one plan over them as planning makes it, the per-peer workers (five a peer) and the
// results relay feed a sink that only counts the pieces and hands their buffers back to the
// workers, as the splicer may once it has written a piece. Download tokens are checked by
// the offline access client as a peer does.
// Usage: peer_fetch_bench FILE CERT KEY [RUNS] (CERT and KEY: PEM of a certificate for 127.0.0.1
// and its key). Prints the best of RUNS as "peer_fetch: gbps=N pieces=N peers=N", the peak RSS
// of the process (servers and downloader together) and the CPU count.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "access/client/facade/access_client.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "bench/peer_fetch/serving.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/peer/download/peer_workers.h"
#include "p2p/client/peer/download/results_proxy.h"
#include "p2p/common/application/application.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/throttle/throttle.h"

namespace {

using namespace p2p::client::peer::download;

const commons::Context kBg = commons::Context::Background();
const char kName[] = "repo/peer_fetch.bin";
constexpr int kPeers = 3;

using peer_bench::QuietBearer;
[[noreturn]] void Die(const std::string& what) { peer_bench::Fail(what); }

struct Figure {
  double gbps = 0;
  int64_t pieces = 0;
};

// One batch over the peers; the sink counts the pieces and drops them.
Figure FetchAll(PeerWorkers& workers, p2p::client::config::ServicePtr config,
                const QuietBearer& bearer, const std::vector<PeerInfo>& peers, int64_t total,
                const std::string& token) {
  auto relay = NewDownloadResultsProxy(kBg, config, bearer);
  auto state = std::make_shared<DownloadRequestState>();
  state->filename = kName;
  state->totalPieces = total;
  state->needed = total;
  BitfieldMap map;
  for (int64_t i = 0; i < total; ++i) {
    BitfieldElement e;
    e.pieceNumber = i;
    for (int p = 0; p < kPeers; ++p) e.peers.push_back(p);
    map.bitfields.push_back(e);
  }
  std::vector<int> accepted;
  for (int p = 0; p < kPeers; ++p) accepted.push_back(p);
  auto lists = FindPiecesNumbersToDownload(map, accepted, state->missingPieces);

  auto downloadCtx =
      access_client::traceid_appender::AppendToOutgoingContext(kBg, "user-auth", token);
  auto [batchCtx, cancelBatch] = commons::WithCancel(downloadCtx);
  const auto cfg = config->GetConfig();
  EventQueue events(static_cast<size_t>(cfg->GetNumberOfDownloadFromPeerWorkers() *
                                        cfg->GetMaximumPeersToServe()));
  PeerTasks tasks;
  auto trigger =
      workers.NewTrigger({downloadCtx, batchCtx, cancelBatch, state, nullptr, nullptr}, tasks);
  const auto start = std::chrono::steady_clock::now();
  EventQueue in = relay->DownloadRequestWithRefreshPeers(
      downloadCtx, peers, total,
      [](const commons::Context&) -> commons::Result<std::vector<PeerInfo>> {
        return std::vector<PeerInfo>();
      },
      trigger, cancelBatch, events);
  for (size_t p = 0; p < lists.size(); ++p) trigger(peers[p], lists[p], in);

  int64_t bytes = 0, count = 0;
  std::string failure;
  for (;;) {
    auto event = events.Recv(kBg);
    if (!event) Die("event queue: " + event.error().message());
    if (auto* piece = std::get_if<PieceEvent>(&*event)) {
      bytes += static_cast<int64_t>(piece->Content.size());
      ++count;
      workers.RecycleBuffer(std::move(piece->Content));
    } else if (auto* err = std::get_if<ErrorEvent>(&*event)) {
      failure = err->Err.Verbose();
    } else if (std::holds_alternative<FinishBatchEvent>(*event)) {
      break;
    }
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  tasks.Wait();
  events.Close();
  cancelBatch();
  if (count != total) {
    Die("fetched " + std::to_string(count) + " of " + std::to_string(total) + " pieces " + failure);
  }
  return {static_cast<double>(bytes) / 1e9 / wall, count};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = peer_bench::RunsOrUsage(argc, argv, 4, "peer_fetch_bench FILE CERT KEY [RUNS]");
  // As the peer does; PIECE_BENCH_MALLOC_DEFAULTS keeps glibc's defaults, for comparison.
  if (std::getenv("PIECE_BENCH_MALLOC_DEFAULTS") == nullptr) {
    p2p::common::application::BoundAllocatorForPieceTraffic();
  }
  const peer_bench::ServedFile file = peer_bench::OpenServedFile(argv, kName);
  const auto total = static_cast<int64_t>(file.info->Pieces.size());

  QuietBearer bearer;
  const peer_bench::TokenServing serving = peer_bench::StartTokenServing(bearer, kName);

  std::vector<peer_bench::ProviderServer> servers;
  std::vector<PeerInfo> peers;
  for (int p = 0; p < kPeers; ++p) {
    servers.push_back(peer_bench::StartProviderServer(serving, bearer, file));
    PeerInfo peer;
    peer.set_client_url("127.0.0.1:" + std::to_string(servers.back().port));
    peer.set_peer_id(peer.client_url());
    peer.set_peer_type(PeerInfo::DOWNLOADER);
    peers.push_back(peer);
  }

  auto config =
      p2p::client::config::NewService(bearer, p2p::client::config::ClientConfigBuilder().Build());
  peer_bench::OneRoot roots(file.certPem);
  auto workers = NewPeerWorkers(config, roots, p2p::common::throttle::NewRateLimiter(0), bearer);

  Figure best;
  for (int r = 0; r < runs; ++r) {
    Figure f = FetchAll(*workers, config, bearer, peers, total, serving.token);
    if (f.gbps > best.gbps) best = f;
  }
  std::printf("peer_fetch: gbps=%.3f pieces=%lld peers=%d workers_per_peer=%lld\n", best.gbps,
              static_cast<long long>(best.pieces), kPeers,
              static_cast<long long>(config->GetConfig()->GetNumberOfDownloadFromPeerWorkers()));
  peer_bench::PrintProcessFigures();
  workers.reset();
  for (auto& s : servers) s.server->Shutdown(std::chrono::system_clock::now());
  access_client::facade::ResetAccessClientInstancesForTest();
  return 0;
}
