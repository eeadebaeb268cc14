// piece_cache_bench: the program behind bench/piece_cache.
//   piece_cache_bench FILE MEMORY_PIECES
// Starts depotry-sim, platform-sim and a ferrant hosting the tracker (piecesInMemoryCacheSize
// MEMORY_PIECES), stores FILE in depotry-sim, then over the tracker's main listener asks its
// metadata and fetches every piece in order, one GetPiece after another, checking each CRC-32.
// Prints one line of key=value figures: ferrant's idle RSS, its peak RSS while serving (VmHWM
// reset after the idle reading), the seconds of the metadata call and of the pieces, the Depotry
// requests by route, and the seconds curl takes to fetch the whole blob from depotry-sim.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "p2p/common/pieces/piece.h"
#include "p2p/common/protocols/file_provider.grpc.pb.h"
#include "standins/testing/http_fetch.h"
#include "standins/testing/tracker_fixture.h"

namespace {

namespace pb = com::tarvos::p2p::v1::client;
using Clock = std::chrono::steady_clock;

constexpr char kPath[] = "libs/bench/blob.bin";

long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "piece_cache_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: piece_cache_bench FILE MEMORY_PIECES");
  const std::filesystem::path file = argv[1];
  const std::string memory = argv[2];

  auto fixture = standins::testing::TrackerFixture::Start();
  if (!fixture) return Fail(fixture.error().message());
  auto node = (*fixture)->StartNode({.tracker_yaml = "piecesInMemoryCacheSize: " + memory + "\n"});
  if (!node) return Fail(node.error().message());
  if (auto ready = (*node)->process().WaitReady(); !ready) return Fail(ready.error().message());
  if (auto up = (*node)->WaitForTrackerLog("Tracker is up and running"); !up) {
    return Fail(up.error().message());
  }
  auto& depotry = (*fixture)->depotry();

  auto put = standins::testing::Fetch({.method = "PUT",
                                       .url = depotry.Url(std::string("/") + kPath),
                                       .headers = depotry.AuthHeaders(),
                                       .body_file = file,
                                       .timeout = std::chrono::minutes(10)});
  if (!put || put->status != 201) return Fail("PUT: " + (put ? put->body : put.error().message()));
  const std::string sha = nlohmann::json::parse(put->body)["checksums"]["sha256"];
  auto minted = standins::testing::Fetch(
      {.method = "POST",
       .url = depotry.Url("/api/security/token/path"),
       .headers = {{"Authorization", depotry.Bearer()}, {"Content-Type", "application/json"}},
       .body = nlohmann::json{{"path", kPath}, {"expiresIn", 3600}}.dump()});
  if (!minted || minted->status != 200) return Fail("token");
  const std::string token = nlohmann::json::parse(minted->body)["token"];

  const pid_t pid = (*node)->process().pid();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idleKb = StatusKb(pid, "VmRSS");
  // Restart the high-water mark from here.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto stub = pb::ProviderResource::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string((*node)->port()), grpc::InsecureChannelCredentials(), args));

  auto t0 = Clock::now();
  pb::GetMetaInfoResponse meta;
  {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
    call.AddMetadata("user-auth", token);
    pb::GetMetaInfoRequest request;
    request.set_filename(kPath);
    if (auto st = stub->GetMetaInfo(&call, request, &meta); !st.ok()) {
      return Fail("GetMetaInfo: " + st.error_message());
    }
  }
  const double metaSeconds = Since(t0);

  t0 = Clock::now();
  int64_t bytes = 0;
  for (int i = 0; i < meta.pieces_size(); ++i) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(1));
    call.AddMetadata("user-auth", token);
    pb::GetPieceRequest request;
    request.set_filename(kPath);
    request.set_piecenumber(meta.pieces(i).pos());
    auto reader = stub->GetPiece(&call, request);
    pb::GetPieceResponse message;
    uint32_t crc = 0;
    while (reader->Read(&message)) {
      crc = p2p::common::pieces::CalcCrc32(crc, std::string_view(message.data()));
      bytes += static_cast<int64_t>(message.data().size());
    }
    if (auto st = reader->Finish(); !st.ok()) return Fail("GetPiece: " + st.error_message());
    auto want = p2p::common::pieces::Crc32Bytes(crc);
    if (meta.pieces(i).checksum() != std::string(want.begin(), want.end())) {
      return Fail("CRC-32 of piece " + std::to_string(i) + " differs");
    }
  }
  const double pieceSeconds = Since(t0);
  const long peakKb = StatusKb(pid, "VmHWM");
  const long afterKb = StatusKb(pid, "VmRSS");

  auto count = [&](const char* route) {
    auto n = depotry.RouteCount(route);
    return n ? static_cast<long long>(*n) : -1LL;
  };
  const long long storage = count("storage"), blobs = count("file"), parts = count("parts");

  double curlSeconds = -1;
  if (std::system("command -v curl >/dev/null 2>&1") == 0) {
    const std::string cmd = "curl -sf -o /dev/null -H 'Authorization: " + depotry.Bearer() + "' '" +
                            depotry.Url("/api/binary/services/file/" + sha) + "'";
    t0 = Clock::now();
    if (std::system(cmd.c_str()) == 0) curlSeconds = Since(t0);
  }
  std::printf(
      "bytes=%lld pieces=%d idle_rss_kb=%ld peak_rss_kb=%ld after_rss_kb=%ld meta_s=%.3f "
      "pieces_s=%.3f storage=%lld file=%lld parts=%lld curl_s=%.3f\n",
      static_cast<long long>(bytes), meta.pieces_size(), idleKb, peakKb, afterKb, metaSeconds,
      pieceSeconds, storage, blobs, parts, curlSeconds);
  return 0;
}
