// A peer's piece provider for the download tests: ProviderResource over TLS on 127.0.0.1 with a
// port of its own and a leaf certificate of the test PKI, serving files in 2 MiB pieces, each
// call checked for a download token ("user-auth") as a real peer checks it.
//
//   auto peer = FakePeer::Start(pki);
//   peer->Serve("repo/a.bin", content);                 // FileInfo: InfoOf(content)
//   peer->SetBusy(1);                                   // the first GetPiece: RESOURCE_EXHAUSTED
//   PeerInfo info; info.set_client_url(peer->Address());
//   ctx = AppendToOutgoingContext(ctx, "user-auth", peer->DownloadToken("repo/a.bin"));
//   ... download ...
//   EXPECT_EQ(peer->PieceCalls(3), 1);
//
// The metadata answer and the sub-pieces go through the shared builders (PrepareMetaInfo,
// BreakIntoSubpiecesAndSend), the token check through the shared CommonAuthService over the
// offline access client with the PKI's token certificate; faults are applied around them. A call
// that hangs ends when its caller cancels it or the fixture stops.
//
// Thread safety: every operation may be called from any thread while calls are served.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "p2p/client/testing/fake_tracker.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/protocols/peer_tracking.pb.h"

namespace p2p::client::testing {

class FakePeer {
 public:
  // Null when the server does not start.
  static std::unique_ptr<FakePeer> Start(std::shared_ptr<const TestPki> pki);
  // A peer of another PKI (a real tracker's network): download tokens checked over
  // `tokenCertificateDer`, served over `leaf` on 127.0.0.1:`port` (0: a port the kernel picks).
  // DownloadToken is not available then.
  static std::unique_ptr<FakePeer> Start(std::string_view tokenCertificateDer,
                                         const TestPki::Leaf& leaf, int port = 0);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // "127.0.0.1:<port>", the peer's ClientUrl.
  std::string Address() const;
  int Port() const { return port_; }

  // Serves `content` under `name` with InfoOf(content), or with the given information (a
  // partial file, odd sizes or checksums); replaces what was served under the name.
  void Serve(std::string name, std::string content);
  void Serve(std::string name, std::string content, common::pieces::FileInfo info);

  // A download token for `name` from the PKI's token key, good for an hour.
  std::string DownloadToken(std::string_view name) const;

  // Faults, for every file served, until Reset.
  // The metadata announces this checksum for the piece instead of its own.
  void SetPieceChecksum(int piece, std::array<uint8_t, 4> checksum);
  // The piece's bytes are sent with their first byte flipped.
  void CorruptPiece(int piece);
  // Only the first `bytes` bytes of the piece are sent.
  void ShortenPiece(int piece, size_t bytes);
  // The first `calls` GetPiece calls from now answer RESOURCE_EXHAUSTED.
  void SetBusy(int calls);
  // GetMetaInfo answers this status.
  void SetMetaStatus(grpc::Status status);
  // The metadata lists only these pieces.
  void ListOnly(std::set<int> pieces);
  // The metadata carries this whole-file checksum (empty: none).
  void SetFileChecksum(std::string checksum);
  // GetMetaInfo never answers.
  void HangMeta();
  // GetPiece of the piece never sends anything.
  void HangPiece(int piece);
  // GetPiece of the piece sends `bytes` bytes, then nothing more.
  void StallPieceAfter(int piece, size_t bytes);
  // The sub-piece size of every stream (default 256 KiB).
  void SetSubpieceSize(int64_t bytes);
  // Drops every fault and ends every hang.
  void Reset();

  // What was asked.
  int64_t MetaCalls() const;
  // Distinct client connections that asked for metadata.
  size_t Connections() const;
  int64_t PieceCalls(int piece) const;
  // GetPiece calls by piece number.
  std::map<int, int64_t> PieceCallCounts() const;
  // GetPiece calls in progress now, and the most there ever were at once.
  int InFlight() const;
  int MaxInFlight() const;
  // True when `count` GetPiece calls have been in progress at once within `timeout`.
  bool WaitForInFlight(int count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  FakePeer() = default;
  int port_ = 0;
  std::shared_ptr<State> state_;
  struct Server;
  std::unique_ptr<Server> server_;
};

// A PeersInfo reply naming every peer as a seeder that holds the whole of `content`, with its
// size and SHA-256, as a tracker answers for a file its peers hold.
std::shared_ptr<com::tarvos::p2p::v1::tracker::GetPeersInfoResponse> SeedersReply(
    const std::vector<std::unique_ptr<FakePeer>>& peers, std::string_view content);

}  // namespace p2p::client::testing
