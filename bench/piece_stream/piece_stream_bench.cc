// Piece serving's data path end to end: a ProviderResource server and its client in one process
// on 127.0.0.1 over one channel, every piece of a file fetched one GetPiece after another (no
// throttle, download tokens checked by the offline access client), each received with
// ReceivePieceFromStreaming into a reused buffer and its CRC-32 checked against the metadata.
// Usage: piece_stream_bench FILE CERT KEY [RUNS] (CERT and KEY: PEM of a certificate for
// 127.0.0.1 and its key); PIECE_STREAM_ARGS adds channel arguments (see TuneArgs). Prints the
// best of RUNS for TLS and for plain text, "tls: gbps=N crc_cpu_pct_per_gbps=N pieces=N", and
// the peak RSS of the process (server and client together), and for each the time a piece
// takes and its parts (the store's read on the server, the client's wait for each message, its
// copy into the piece buffer, the CRC-32).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "access/client/facade/access_client.h"
#include "bench/piece_stream/loopback.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/io/fd_io.h"
#include "commons/log/logger.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/application/application.h"
#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/config/in_memory_common_config.h"
#include "p2p/common/handler/file_provider_handler.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/pieces/piece_message.h"
#include "p2p/common/pieces/piece_stores.h"
#include "p2p/common/pieces/piece_stream.h"
#include "p2p/common/protocols/file_provider.grpc.pb.h"
#include "standins/testing/token_keys.h"

namespace {

namespace pb = com::tarvos::p2p::v1::client;
using namespace p2p::common;
using namespace p2p::common::pieces;

const commons::Context kBg = commons::Context::Background();
const char kName[] = "repo/bench.bin";

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class NilBearer final : public LoggerBearer {
 public:
  commons::log::LoggerPtr GetLogger(std::string_view) const override {
    return commons::log::NilLogger();
  }
  commons::log::LoggerPtr GetTrafficLogger() const override { return commons::log::NilLogger(); }
};

struct Figure {
  double gbps = 0;
  double crcCpuPctPerGbps = 0;
  int pieces = 0;
  // Milliseconds a piece: the whole, the store's read on the server, the client's wait in
  // Read (the transport and gRPC's own work), its copy into the piece buffer, and the CRC-32.
  double pieceMs = 0, readMs = 0, waitMs = 0, copyMs = 0, crcMs = 0;
};

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The file store with the time of its piece reads summed.
class TimedStore final : public PieceRetrieverConsumer {
 public:
  explicit TimedStore(std::shared_ptr<PieceRetrieverConsumer> inner) : inner_(std::move(inner)) {}
  commons::Result<FileInfoPtr> FileInfoByFilename(const commons::Context& ctx,
                                                  std::string_view name) override {
    return inner_->FileInfoByFilename(ctx, name);
  }
  commons::Result<std::string> GetBinaryPartsByPathOrChecksum(
      const commons::Context& ctx, std::span<const uint8_t> checksum, std::string_view name,
      std::span<const BlobPart> parts) override {
    return inner_->GetBinaryPartsByPathOrChecksum(ctx, checksum, name, parts);
  }
  commons::Result<std::optional<size_t>> ReadPartInto(const commons::Context& ctx,
                                                      std::span<const uint8_t> checksum,
                                                      std::string_view name, const BlobPart& part,
                                                      std::span<char> out) override {
    const auto start = Clock::now();
    auto n = inner_->ReadPartInto(ctx, checksum, name, part, out);
    readNs_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return n;
  }
  // The summed read time since the last call.
  double TakeReadMs() { return static_cast<double>(readNs_.exchange(0)) / 1e6; }

 private:
  const std::shared_ptr<PieceRetrieverConsumer> inner_;
  std::atomic<int64_t> readNs_{0};
};

using piece_stream_bench::Die;

// Fetches every piece once over `channel`; exits on any failure or checksum mismatch.
Figure FetchAll(const std::shared_ptr<grpc::Channel>& channel, const std::string& token,
                TimedStore& store) {
  auto stub = pb::ProviderResource::NewStub(channel);
  pb::GetMetaInfoResponse meta;
  {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    call.AddMetadata("user-auth", token);
    pb::GetMetaInfoRequest request;
    request.set_filename(kName);
    grpc::Status st = stub->GetMetaInfo(&call, request, &meta);
    if (!st.ok()) Die("GetMetaInfo: " + st.error_message());
  }
  std::vector<std::string> crcs(static_cast<size_t>(meta.pieces_size()));
  for (const pb::Meta& m : meta.pieces()) crcs.at(static_cast<size_t>(m.pos())) = m.checksum();

  auto unlimited = throttle::NewRateLimiter(0);
  pieces::PieceBuffer buffer = pieces::PieceBuffer::Allocate();
  pieces::RawPieceStub raw(channel);
  grpc::ByteBuffer scratch;
  double crcCpu = 0;
  int64_t bytes = 0;
  Clock::duration wait{}, copy{}, crcTime{};
  store.TakeReadMs();
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < static_cast<int>(crcs.size()); ++n) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    call.AddMetadata("user-auth", token);
    pb::GetPieceRequest request;
    request.set_filename(kName);
    request.set_piecenumber(n);
    auto reader = raw.GetPiece(&call, request);
    // GetPieceRawReceiver with its two steps timed.
    pieces::ReceiveIntoFunc receive =
        [&](std::span<char> space) -> commons::Result<std::optional<size_t>> {
      const auto t0 = Clock::now();
      const bool got = reader->Read(&scratch);
      const auto t1 = Clock::now();
      wait += t1 - t0;
      if (!got) {
        grpc::Status st = reader->Finish();
        if (!st.ok()) return commons::Unexpected(commons::Errorf("%s", st.error_message()));
        return std::optional<size_t>();
      }
      auto n = pieces::CopyPieceData(scratch, space);
      copy += Clock::now() - t1;
      if (!n) return commons::Unexpected(n.error());
      return std::optional<size_t>(*n);
    };
    auto piece = pieces::ReceivePieceFromStreaming(commons::Context::Background(), 0, *unlimited,
                                                   receive, std::move(buffer));
    if (!piece) Die("GetPiece: " + piece.error().message());
    const double c0 = ThreadCpuSeconds();
    const auto t0 = Clock::now();
    const auto crc = Crc32Bytes(CalcCrc32(piece->bytes()));
    crcTime += Clock::now() - t0;
    crcCpu += ThreadCpuSeconds() - c0;
    if (std::string(crc.begin(), crc.end()) != crcs[static_cast<size_t>(n)]) {
      Die("checksum mismatch in piece " + std::to_string(n));
    }
    bytes += static_cast<int64_t>(piece->size());
    buffer = std::move(*piece);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double gb = static_cast<double>(bytes) / 1e9;
  const double pieces = static_cast<double>(crcs.size());
  return {gb / wall,           crcCpu / gb * 100.0,         static_cast<int>(crcs.size()),
          wall * 1e3 / pieces, store.TakeReadMs() / pieces, Ms(wait) / pieces,
          Ms(copy) / pieces,   Ms(crcTime) / pieces};
}

Figure Best(const std::vector<Figure>& runs) {
  return *std::max_element(runs.begin(), runs.end(),
                           [](const Figure& a, const Figure& b) { return a.gbps < b.gbps; });
}

// Extra integer channel arguments for both ends from PIECE_STREAM_ARGS ("name=value,..."), for
// trying gRPC settings without a rebuild.
template <class F>
void TuneArgs(F set) {
  const char* env = std::getenv("PIECE_STREAM_ARGS");
  if (env == nullptr) return;
  std::string all = env;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(',', at);
    if (end == std::string::npos) end = all.size();
    std::string kv = all.substr(at, end - at);
    size_t eq = kv.find('=');
    set(kv.substr(0, eq), std::atoi(kv.c_str() + eq + 1));
    at = end + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: piece_stream_bench FILE CERT KEY [RUNS]\n");
    return 2;
  }
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  // As the peer does; PIECE_BENCH_MALLOC_DEFAULTS keeps glibc's defaults, for comparison.
  if (std::getenv("PIECE_BENCH_MALLOC_DEFAULTS") == nullptr) {
    p2p::common::application::BoundAllocatorForPieceTraffic();
  }
  auto cert = commons::io::ReadFile(argv[2]);
  auto key = commons::io::ReadFile(argv[3]);
  if (!cert || !key) Die("cannot read the certificate or its key");

  auto store = pieces::FileStore::Open(kName, argv[1]);
  if (!store) Die(store.error().message());

  auto tokenKey = standins::testing::TestTokenKey::Create();
  if (!tokenKey) Die(tokenKey.error().message());
  auto config = std::make_shared<config::InMemoryCommonConfig>();
  auto values = config->Values();
  values.MaximumPeersToServe = 8;
  config->Set(values);
  config::CommonConfigSupplier supplier = [config] { return config::CommonConfigPtr(config); };
  auto access = access_wrapper::InitAccessClient((*tokenKey)->certificate_der(), *config,
                                                 commons::log::NilLogger());
  if (!access) Die(access.error().message());
  NilBearer bearer;
  auto auth = authentication::NewCommonAuthService(
      bearer, authentication::VerifierOf((*access)->GetPermissionLessTokenService()));
  const int64_t now = std::time(nullptr);
  auto token = (*tokenKey)->Mint(
      {{"aud", {"tvdep@*"}},
       {"sub", "users/bench"},
       {"scp", "path.checksum:" + commons::crypto::primitives::Sha1Hex(kName) + ":read"},
       {"iat", now},
       {"exp", now + 3600},
       {"jti", "bench"}});
  if (!token) Die(token.error().message());

  auto timed = std::make_shared<TimedStore>(*store);
  auto files = pieces::NewDefaultFileService(kBg, supplier, bearer, timed);
  auto service = handler::NewFileProviderResource(kBg, supplier, bearer, files, auth);

  auto loop = piece_stream_bench::StartLoopback(
      *service, *cert, *key, [](grpc::ServerBuilder& builder, grpc::ChannelArguments& args) {
        TuneArgs([&](const std::string& k, int v) {
          builder.AddChannelArgument(k, v);
          args.SetInt(k, v);
        });
      });
  auto tlsChannel = loop.tls, plainChannel = loop.plain;

  std::vector<Figure> tlsRuns, plainRuns;
  for (int r = 0; r < runs; ++r) {
    tlsRuns.push_back(FetchAll(tlsChannel, *token, *timed));
    plainRuns.push_back(FetchAll(plainChannel, *token, *timed));
  }
  const Figure t = Best(tlsRuns), p = Best(plainRuns);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("tls: gbps=%.3f crc_cpu_pct_per_gbps=%.2f pieces=%d\n", t.gbps, t.crcCpuPctPerGbps,
              t.pieces);
  std::printf("plain: gbps=%.3f crc_cpu_pct_per_gbps=%.2f pieces=%d\n", p.gbps, p.crcCpuPctPerGbps,
              p.pieces);
  for (const auto& [name, f] : {std::pair{"tls", t}, std::pair{"plain", p}}) {
    std::printf(
        "%s_piece_ms: whole=%.2f server_read=%.2f client_wait=%.2f client_copy=%.2f crc=%.2f\n",
        name, f.pieceMs, f.readMs, f.waitMs, f.copyMs, f.crcMs);
  }
  std::printf("peak_rss_mib=%.1f\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  loop.server->Shutdown(std::chrono::system_clock::now());
  access_client::facade::ResetAccessClientInstancesForTest();
  return 0;
}
