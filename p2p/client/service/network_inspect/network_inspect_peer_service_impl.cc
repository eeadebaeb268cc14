#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/log/logger.h"
#include "commons/utils/osutil/fd.h"
#include "p2p/client/global/config/listener/rate_limiter.h"
#include "p2p/client/service/network_inspect/network_inspect_peer_service.h"
#include "p2p/client/util/grpc_client.h"
#include "p2p/common/pieces/file_service.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/pieces/receive.h"
#include "p2p/common/protocols/random_file_provider.grpc.pb.h"
#include "p2p/common/rpc/status.h"

namespace p2p::client::network_inspect {

namespace {

namespace stats = p2p::common::model::stats;
namespace rfp = com::tarvos::p2p::v1::common;
using commons::Context;
using commons::osutil::SysError;
using commons::osutil::UniqueFd;

constexpr size_t kSeedChunk = 1048576;  // random bytes made and written at a time

// pwrite of the whole span, resuming after short writes and interrupts.
commons::Status WriteAllAt(int fd, std::string_view bytes, off_t offset, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return commons::Unexpected(SysError("write", name, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

// Ends the call when the context ends; gRPC's own deadline when the context has one.
class CallBinding {
 public:
  CallBinding(const Context& ctx, grpc::ClientContext& call)
      : registration_(ctx.OnDone([&call] { call.TryCancel(); })) {
    if (auto deadline = ctx.Deadline()) {
      call.set_deadline(std::chrono::system_clock::now() + (*deadline - commons::Clock::now()));
    }
  }

 private:
  commons::DoneRegistration registration_;
};

class NetworkInspectPeerServiceImpl final : public NetworkInspectPeerService {
 public:
  NetworkInspectPeerServiceImpl(commons::log::LoggerPtr logger, config::ServicePtr configService,
                                certificate::ClientCertificateServicePtr certService)
      : logger_(std::move(logger)),
        configService_(std::move(configService)),
        certService_(std::move(certService)),
        uploadThrottle_(config::listener::NewListeningUploadRateLimiter(
            config::listener::kNetworkInspectUploadRateLimit, *configService_)),
        downloadThrottle_(config::listener::NewListeningDownloadRateLimiter(
            config::listener::kNetworkInspectDownloadRateLimit, *configService_)) {}

  void DoTestDownload(const Context& ctx, const std::function<void()>& done,
                      const std::string& peerAddress, int64_t fileSize, bool persist,
                      const commons::Channel<stats::Recorder>& results) override {
    struct CallDone {
      const std::function<void()>& done;
      ~CallDone() {
        if (done) done();
      }
    } callDone{done};

    auto channel = util::InitGrpcTlsClient(ctx, *configService_, *certService_, peerAddress);
    if (!channel) {
      logger_->Errorfc(ctx, "Can't connect to peer %+v", channel.error());
      return;
    }
    auto stub = rfp::RandomFileProvider::NewStub(*channel);

    UniqueFd target;
    std::string targetPath;
    if (persist) {
      const std::string name = commons::Sprintf("dest%d", RandomBelow(999999));
      logger_->Infofc(ctx, "file name is %s", name);
      targetPath = configService_->GetConfig()->GetTestFolderPath() + "/" + name;
      target.reset(::open(targetPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      if (!target) {
        logger_->Errorfc(ctx, "creating download target failed %+v",
                         SysError("open", targetPath, errno));
        return;
      }
    }

    stats::Recorder record;
    record.PeerUrl = peerAddress;
    record.Err = DownloadPieces(ctx, *stub, peerAddress, fileSize, target, targetPath, record);

    if (target) {
      if (auto closed = target.Close(targetPath); !closed) {
        logger_->Errorfc(ctx, "error %s test file %+v", "closing", closed.error());
      }
      if (::unlink(targetPath.c_str()) != 0) {
        logger_->Errorfc(ctx, "error %s test file %+v", "removing",
                         SysError("remove", targetPath, errno));
      }
    }
    if (record.Err) {
      record.PieceInfos.clear();
      record.FileInfo.reset();
    }
    // The queue has a slot for every serving peer: this never waits.
    (void)results.TrySend(std::move(record));
  }

  commons::Status Download(const Context& ctx, int64_t pieceNumber,
                           const SendBytesFunc& send) override {
    const std::string path = SeedPath();
    if (path.empty()) {
      return commons::Unexpected(commons::Errorf(commons::kinds::kNotFound,
                                                 "no test file has been written by this peer"));
    }
    if (pieceNumber < 0) {
      return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                                 "invalid piece number %d", pieceNumber));
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return commons::Unexpected(SysError("open", path, errno));

    auto content = std::make_shared<std::string>();
    content->resize(static_cast<size_t>(common::pieces::kPieceSize));
    size_t got = 0;
    const off_t offset = static_cast<off_t>(pieceNumber) * common::pieces::kPieceSize;
    while (got < content->size()) {
      ssize_t n = ::pread(fd.get(), content->data() + got, content->size() - got,
                          offset + static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return commons::Unexpected(SysError("read", path, errno));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    content->resize(got);

    auto sent = common::pieces::BreakIntoSubpiecesAndSend(
        ctx, configService_->GetConfig()->GetSubpieceSize(), *content, content, *uploadThrottle_,
        [&send](std::string_view subpiece, const common::pieces::PieceOwner&) {
          return send(subpiece);
        });
    if (auto closed = fd.Close(path); !closed) {
      logger_->Errorfc(ctx, "error %s test file %+v", "close", closed.error());
    }
    return sent;
  }

  commons::Status GenerateTestSeedFile(int32_t sizeMb) override {
    if (sizeMb <= 0) {
      return commons::Unexpected(commons::Errorf(
          commons::kinds::kInvalidArgument, "test file size must be positive, got %d MiB", sizeMb));
    }
    const std::string folder = configService_->GetConfig()->GetTestFolderPath();
    const std::string path = folder + "/file";
    const int64_t size = int64_t{sizeMb} * kMiB;
    logger_->Infofc(Context::Background(), "Writing %d bytes of random data to %s test file", size,
                    path);
    const std::string temp = commons::Sprintf("%s/.file-%d.tmp", folder, RandomBelow(1000000000));
    if (auto written = WriteRandomFile(temp, size); !written) {
      ::unlink(temp.c_str());
      return commons::Unexpected(
          commons::Errorf("Error writing test file to disk %+v", written.error()));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      auto err = SysError("rename", temp, errno);
      ::unlink(temp.c_str());
      return commons::Unexpected(commons::Errorf("Error writing test file to disk %+v", err));
    }
    std::lock_guard lock(seedMu_);
    seedPath_ = path;
    return {};
  }

 private:
  // The pieces of the file, each timed; fills `record` and answers the error that ended the loop.
  std::optional<commons::Error> DownloadPieces(const Context& ctx,
                                               rfp::RandomFileProvider::StubInterface& stub,
                                               const std::string& peerAddress, int64_t fileSize,
                                               const UniqueFd& target,
                                               const std::string& targetPath,
                                               stats::Recorder& record) {
    const int64_t pieces = (fileSize + common::pieces::kPieceSize - 1) / common::pieces::kPieceSize;
    const config::ClientConfigPtr settings = configService_->GetConfig();
    const int64_t estimate = settings->GetDownloadRateLimit();
    // The order's context never ends by itself: each piece gets a bound, so a serving peer that
    // stops sending cannot hold the test forever. Twice the time the download limit needs for a
    // piece, and never less than the call time-out.
    commons::Duration pieceBound = settings->GetMaximumCallTimeout();
    if (estimate > 0) {
      pieceBound = std::max<commons::Duration>(
          pieceBound, std::chrono::seconds(2 * (common::pieces::kPieceSize / 1024) / estimate + 1));
    }
    const auto fileStart = std::chrono::system_clock::now();
    int64_t received = 0;
    for (int64_t piece = 0; piece < pieces; ++piece) {
      const auto start = std::chrono::system_clock::now();
      grpc::ClientContext call;  // no token metadata: the test server checks none
      auto [pieceCtx, endPiece] = commons::WithTimeout(ctx, pieceBound);
      struct EndPiece {
        commons::CancelFunc end;
        ~EndPiece() { end(); }
      } endPieceGuard{endPiece};
      CallBinding binding(pieceCtx, call);
      rfp::FilePieceRequest request;
      request.set_piece_number(static_cast<int32_t>(piece));
      auto reader = stub.DownloadPiece(&call, request);
      rfp::FilePieceResponse scratch;
      common::pieces::ReceiveFunc receive =
          [&reader, &scratch]() -> commons::Result<std::optional<std::string_view>> {
        if (reader->Read(&scratch)) return std::optional<std::string_view>(scratch.data());
        commons::Status end = common::rpc::FromGrpcStatus(reader->Finish());
        if (!end) return commons::Unexpected(end.error());
        return std::optional<std::string_view>();
      };
      auto bytes = common::pieces::ReceivePieceFromStreaming(pieceCtx, estimate,
                                                             *downloadThrottle_, receive);
      if (!bytes) {
        logger_->Errorfc(ctx, "Downloading random data from %s failed %+v", peerAddress,
                         bytes.error());
        return bytes.error();
      }
      if (target) {
        if (auto written = WriteAllAt(target.get(), bytes->view(), received, targetPath);
            !written) {
          logger_->Errorfc(ctx, "Test failed writing to offset %+v", written.error());
          return written.error();
        }
      }
      received += static_cast<int64_t>(bytes->size());
      const auto finish = std::chrono::system_clock::now();
      const commons::Duration took = finish - start;
      logger_->Debugfc(ctx, "Downloaded a test file piece #%d from peer %s with length %d in %v",
                       piece, peerAddress, bytes->size(), commons::FormatDuration(took));
      record.PieceInfos.push_back({took, start, finish, ""});
    }
    const auto fileFinish = std::chrono::system_clock::now();
    record.FileInfo = stats::FileInfo{fileFinish - fileStart, fileStart, fileFinish};
    return std::nullopt;
  }

  static commons::Status WriteRandomFile(const std::string& path, int64_t size) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return commons::Unexpected(SysError("open", path, errno));
    // The umask may have taken bits away; the seed file is readable by every local reader.
    if (::fchmod(fd.get(), 0644) != 0) return commons::Unexpected(SysError("chmod", path, errno));
    int64_t offset = 0;
    while (offset < size) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(kSeedChunk, size - offset));
      auto chunk = commons::crypto::primitives::RandomBytes(n);
      if (!chunk) {
        return commons::Unexpected(
            commons::Errorf("Error generating random in-memory file %+v", chunk.error()));
      }
      if (auto written = WriteAllAt(fd.get(), *chunk, offset, path); !written) return written;
      offset += static_cast<int64_t>(n);
    }
    return fd.Close(path);
  }

  static int64_t RandomBelow(int64_t bound) {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_int_distribution<int64_t>(0, bound - 1)(engine);
  }

  std::string SeedPath() const {
    std::lock_guard lock(seedMu_);
    return seedPath_;
  }

  const commons::log::LoggerPtr logger_;
  const config::ServicePtr configService_;
  const certificate::ClientCertificateServicePtr certService_;
  const config::listener::ListeningRateLimiterPtr uploadThrottle_;
  const config::listener::ListeningRateLimiterPtr downloadThrottle_;

  mutable std::mutex seedMu_;
  std::string seedPath_;  // empty until the first seeding
};

}  // namespace

NetworkInspectPeerServicePtr NewNetworkInspectPeerService(
    config::ServicePtr configService, const common::LoggerBearer& bearer,
    certificate::ClientCertificateServicePtr certService) {
  return std::make_shared<NetworkInspectPeerServiceImpl>(
      bearer.GetLogger("network-inspect-handler"), std::move(configService),
      std::move(certService));
}

}  // namespace p2p::client::network_inspect
