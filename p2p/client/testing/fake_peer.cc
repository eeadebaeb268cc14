#include "p2p/client/testing/fake_peer.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "access/client/server_call/grpc_server_call.h"
#include "commons/crypto/primitives.h"
#include "commons/log/logger.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/config/in_memory_common_config.h"
#include "p2p/common/handler/file_provider_handler.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/pieces/file_service.h"
#include "p2p/common/pieces/piece_stores.h"
#include "p2p/common/protocols/file_provider.grpc.pb.h"
#include "p2p/common/rpc/message_size.h"
#include "p2p/common/rpc/status.h"
#include "p2p/common/throttle/throttle.h"

namespace p2p::client::testing {

namespace provider_pb = com::tarvos::p2p::v1::client;
using access_client::server_call::ServerCall;
using common::pieces::FileInfo;
using common::pieces::kPieceSize;

namespace {

class QuietBearer final : public common::LoggerBearer {
 public:
  commons::log::LoggerPtr GetLogger(std::string_view) const override {
    return commons::log::NilLogger();
  }
  commons::log::LoggerPtr GetTrafficLogger() const override { return commons::log::NilLogger(); }
};

}  // namespace

struct FakePeer::State {
  struct File {
    std::shared_ptr<const std::string> content;
    FileInfo info;
  };

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, File, std::less<>> files;
  std::shared_ptr<const TestPki> pki;
  common::authentication::CommonAuthServicePtr auth;

  // Faults.
  std::map<int, std::array<uint8_t, 4>> checksums;
  std::set<int> corrupt;
  std::map<int, size_t> shorten;
  int busy = 0;
  std::optional<grpc::Status> metaStatus;
  std::optional<std::set<int>> listOnly;
  std::optional<std::string> fileChecksum;
  bool hangMeta = false;
  std::set<int> hangPieces;
  std::map<int, size_t> stallAfter;
  int64_t subpieceSize = 256 * 1024;
  uint64_t resets = 0;
  bool stopping = false;

  // Counters.
  int64_t metaCalls = 0;
  std::set<std::string> clients;  // the client ends of the calls' connections
  std::map<int, int64_t> pieceCalls;
  int inFlight = 0, maxInFlight = 0;

  // Waits while `hung` holds, the call is alive, no Reset came and the fixture runs.
  template <class Hung>
  void WaitWhile(const commons::Context& ctx, Hung hung) const {
    std::unique_lock lock(mu);
    const uint64_t resetsAtStart = resets;
    while (hung() && !ctx.Done() && !stopping && resets == resetsAtStart) {
      // ServerCall ends the context by polling, so there is no wake-up to wait for.
      changed.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
};

class FakePeerService final : public provider_pb::ProviderResource::Service {
 public:
  explicit FakePeerService(std::shared_ptr<FakePeer::State> state) : s_(std::move(state)) {}

  grpc::Status GetMetaInfo(grpc::ServerContext* call,
                           const provider_pb::GetMetaInfoRequest* request,
                           provider_pb::GetMetaInfoResponse* reply) override {
    ServerCall sc(*call, ServerCall::kWatch);
    {
      std::lock_guard lock(s_->mu);
      ++s_->metaCalls;
      s_->clients.insert(call->peer());
    }
    s_->WaitWhile(sc.context(), [&] { return s_->hangMeta; });
    if (sc.context().Done()) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
    auto authorised = s_->auth->AssertDownloadPathMatchToken(sc.context(), request->filename());
    if (!authorised) return common::rpc::ToGrpcStatus(authorised.error());
    std::lock_guard lock(s_->mu);
    if (s_->metaStatus) return *s_->metaStatus;
    auto file = s_->files.find(request->filename());
    if (file == s_->files.end()) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such file " + request->filename());
    }
    std::map<int, common::pieces::MetaPiece> pieces;
    for (auto [n, meta] : file->second.info.Pieces) {
      if (s_->listOnly && !s_->listOnly->contains(n)) continue;
      if (auto c = s_->checksums.find(n); c != s_->checksums.end()) meta.Checksum = c->second;
      pieces.emplace(n, meta);
    }
    std::vector<uint8_t> checksum = file->second.info.Checksum;
    if (s_->fileChecksum) checksum.assign(s_->fileChecksum->begin(), s_->fileChecksum->end());
    auto answer = common::handler::PrepareMetaInfo(pieces, checksum);
    if (!answer) return common::rpc::ToGrpcStatus(answer.error());
    *reply = std::move(*answer);
    return grpc::Status::OK;
  }

  grpc::Status GetPiece(grpc::ServerContext* call, const provider_pb::GetPieceRequest* request,
                        grpc::ServerWriter<provider_pb::GetPieceResponse>* writer) override {
    ServerCall sc(*call, ServerCall::kWatch);
    const commons::Context& ctx = sc.context();
    const int n = request->piecenumber();
    {
      std::lock_guard lock(s_->mu);
      ++s_->pieceCalls[n];
      s_->maxInFlight = std::max(s_->maxInFlight, ++s_->inFlight);
      s_->changed.notify_all();
    }
    grpc::Status status = Serve(ctx, *request, *writer);
    std::lock_guard lock(s_->mu);
    --s_->inFlight;
    s_->changed.notify_all();
    return status;
  }

 private:
  grpc::Status Serve(const commons::Context& ctx, const provider_pb::GetPieceRequest& request,
                     grpc::ServerWriter<provider_pb::GetPieceResponse>& writer) {
    const int n = request.piecenumber();
    auto authorised = s_->auth->AssertDownloadPathMatchToken(ctx, request.filename());
    if (!authorised) return common::rpc::ToGrpcStatus(authorised.error());
    std::shared_ptr<const std::string> content;
    std::string piece;
    int64_t subpieceSize = 0;
    std::optional<size_t> stallAfter;
    bool hang = false;
    {
      std::lock_guard lock(s_->mu);
      if (s_->busy > 0) {
        --s_->busy;
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "maximum number of peers reached");
      }
      auto file = s_->files.find(request.filename());
      if (file == s_->files.end()) {
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such file " + request.filename());
      }
      content = file->second.content;
      const int64_t start = static_cast<int64_t>(n) * kPieceSize;
      if (n < 0 || start >= static_cast<int64_t>(content->size())) {
        return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "no such piece");
      }
      piece = content->substr(static_cast<size_t>(start), static_cast<size_t>(kPieceSize));
      if (s_->corrupt.contains(n) && !piece.empty()) piece[0] = static_cast<char>(~piece[0]);
      if (auto s = s_->shorten.find(n); s != s_->shorten.end())
        piece.resize(std::min(s->second, piece.size()));
      if (auto s = s_->stallAfter.find(n); s != s_->stallAfter.end()) stallAfter = s->second;
      hang = s_->hangPieces.contains(n);
      subpieceSize = s_->subpieceSize;
    }
    if (hang) {
      s_->WaitWhile(ctx, [&] { return s_->hangPieces.contains(n); });
      return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
    }
    std::string_view sent = piece;
    if (stallAfter) sent = sent.substr(0, std::min(*stallAfter, sent.size()));
    auto unlimited = common::throttle::NewRateLimiter(0);
    provider_pb::GetPieceResponse message;
    auto st = common::pieces::BreakIntoSubpiecesAndSend(
        ctx, subpieceSize, sent, nullptr, *unlimited,
        [&](std::string_view sub, const common::pieces::PieceOwner&) -> commons::Status {
          message.set_data(std::string(sub));
          if (!writer.Write(message)) return commons::Unexpected(commons::CanceledError());
          return {};
        });
    if (!st) return common::rpc::ToGrpcStatus(st.error());
    if (stallAfter) {
      s_->WaitWhile(ctx, [&] { return s_->stallAfter.contains(n); });
      return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
    }
    return grpc::Status::OK;
  }

  std::shared_ptr<FakePeer::State> s_;
};

struct FakePeer::Server {
  std::unique_ptr<FakePeerService> service;
  std::unique_ptr<grpc::Server> server;
};

std::unique_ptr<FakePeer> FakePeer::Start(std::shared_ptr<const TestPki> pki) {
  auto leaf = pki->IssueLeaf("127.0.0.1");
  if (!leaf) return nullptr;
  auto peer = Start(pki->TokenKey().certificate_der(), *leaf);
  if (peer) peer->state_->pki = std::move(pki);
  return peer;
}

std::unique_ptr<FakePeer> FakePeer::Start(std::string_view tokenCertificateDer,
                                          const TestPki::Leaf& leaf, int port) {
  std::unique_ptr<FakePeer> peer(new FakePeer());
  peer->state_ = std::make_shared<State>();

  static QuietBearer bearer;
  common::config::InMemoryCommonConfig config;
  auto access = common::access_wrapper::InitAccessClient(std::string(tokenCertificateDer), config,
                                                         commons::log::NilLogger());
  if (!access) return nullptr;
  peer->state_->auth = common::authentication::NewCommonAuthService(
      bearer, common::authentication::VerifierOf((*access)->GetPermissionLessTokenService()));

  peer->server_ = std::make_unique<Server>();
  peer->server_->service = std::make_unique<FakePeerService>(peer->state_);
  grpc::ServerBuilder builder;
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({leaf.keyPem, leaf.certificatePem});
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::SslServerCredentials(tls),
                           &peer->port_);
  builder.RegisterService(peer->server_->service.get());
  common::rpc::ApplyMessageSizeLimit(builder, 2000);
  peer->server_->server = builder.BuildAndStart();
  if (!peer->server_->server || peer->port_ == 0) return nullptr;
  return peer;
}

FakePeer::~FakePeer() {
  if (state_) {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  if (server_ && server_->server) {
    server_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
}

std::string FakePeer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakePeer::Serve(std::string name, std::string content) {
  FileInfo info = common::pieces::InfoOf(content);
  Serve(std::move(name), std::move(content), std::move(info));
}

void FakePeer::Serve(std::string name, std::string content, FileInfo info) {
  std::lock_guard lock(state_->mu);
  state_->files[std::move(name)] = {std::make_shared<const std::string>(std::move(content)),
                                    std::move(info)};
}

std::string FakePeer::DownloadToken(std::string_view name) const {
  if (!state_->pki) return std::string();
  const int64_t now = std::time(nullptr);
  auto token = state_->pki->TokenKey().Mint(
      {{"aud", {"tvdep@*"}},
       {"sub", "users/fake"},
       {"scp", "path.checksum:" + commons::crypto::primitives::Sha1Hex(name) + ":read api:*"},
       {"iat", now},
       {"exp", now + 3600},
       {"jti", "fake-peer"}});
  return token ? *token : std::string();
}

#define FAKE_PEER_SET(body)           \
  do {                                \
    std::lock_guard lock(state_->mu); \
    body;                             \
    state_->changed.notify_all();     \
  } while (false)

void FakePeer::SetPieceChecksum(int piece, std::array<uint8_t, 4> checksum) {
  FAKE_PEER_SET(state_->checksums[piece] = checksum);
}
void FakePeer::CorruptPiece(int piece) { FAKE_PEER_SET(state_->corrupt.insert(piece)); }
void FakePeer::ShortenPiece(int piece, size_t bytes) {
  FAKE_PEER_SET(state_->shorten[piece] = bytes);
}
void FakePeer::SetBusy(int calls) { FAKE_PEER_SET(state_->busy = calls); }
void FakePeer::SetMetaStatus(grpc::Status status) {
  FAKE_PEER_SET(state_->metaStatus = std::move(status));
}
void FakePeer::ListOnly(std::set<int> pieces) {
  FAKE_PEER_SET(state_->listOnly = std::move(pieces));
}
void FakePeer::SetFileChecksum(std::string checksum) {
  FAKE_PEER_SET(state_->fileChecksum = std::move(checksum));
}
void FakePeer::HangMeta() { FAKE_PEER_SET(state_->hangMeta = true); }
void FakePeer::HangPiece(int piece) { FAKE_PEER_SET(state_->hangPieces.insert(piece)); }
void FakePeer::StallPieceAfter(int piece, size_t bytes) {
  FAKE_PEER_SET(state_->stallAfter[piece] = bytes);
}
void FakePeer::SetSubpieceSize(int64_t bytes) { FAKE_PEER_SET(state_->subpieceSize = bytes); }
void FakePeer::Reset() {
  FAKE_PEER_SET({
    state_->checksums.clear();
    state_->corrupt.clear();
    state_->shorten.clear();
    state_->busy = 0;
    state_->metaStatus.reset();
    state_->listOnly.reset();
    state_->fileChecksum.reset();
    state_->hangMeta = false;
    state_->hangPieces.clear();
    state_->stallAfter.clear();
    ++state_->resets;
  });
}
#undef FAKE_PEER_SET

size_t FakePeer::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->clients.size();
}

int64_t FakePeer::MetaCalls() const {
  std::lock_guard lock(state_->mu);
  return state_->metaCalls;
}
int64_t FakePeer::PieceCalls(int piece) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->pieceCalls.find(piece);
  return it == state_->pieceCalls.end() ? 0 : it->second;
}
std::map<int, int64_t> FakePeer::PieceCallCounts() const {
  std::lock_guard lock(state_->mu);
  return state_->pieceCalls;
}
int FakePeer::InFlight() const {
  std::lock_guard lock(state_->mu);
  return state_->inFlight;
}
int FakePeer::MaxInFlight() const {
  std::lock_guard lock(state_->mu);
  return state_->maxInFlight;
}
bool FakePeer::WaitForInFlight(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->inFlight >= count; });
}

std::shared_ptr<com::tarvos::p2p::v1::tracker::GetPeersInfoResponse> SeedersReply(
    const std::vector<std::unique_ptr<FakePeer>>& peers, std::string_view content) {
  namespace tracker_pb = com::tarvos::p2p::v1::tracker;
  auto reply = std::make_shared<tracker_pb::GetPeersInfoResponse>();
  const auto size = static_cast<int64_t>(content.size());
  const int64_t pieces = (size + common::pieces::kPieceSize - 1) / common::pieces::kPieceSize;
  std::string bitfield(static_cast<size_t>((pieces + 7) / 8), '\0');
  for (int64_t i = 0; i < pieces; ++i) bitfield[i / 8] |= static_cast<char>(1 << (i % 8));
  for (const auto& peer : peers) {
    auto* info = reply->add_peers();
    info->set_client_url(peer->Address());
    info->set_peer_id(peer->Address());
    info->set_peer_type(tracker_pb::PeerInfo::SEEDER);
    info->set_bitfield(bitfield);
  }
  reply->set_size(size);
  auto sum = commons::crypto::primitives::HexDecode(commons::crypto::primitives::Sha256Hex(content));
  reply->set_checksum(sum ? *sum : std::string());
  return reply;
}

}  // namespace p2p::client::testing
