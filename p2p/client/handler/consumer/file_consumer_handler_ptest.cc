// ConsumerResource.Download on the peer's TLS server, with download tokens of the test minter
// checked offline, and a scripted download-and-send service in place of the engine: these tests
// are about the handler's own rules.
#include "p2p/client/handler/consumer/file_consumer_handler.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/crypto/primitives.h"
#include "p2p/client/application/grpc_server_testutil.h"
#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/packagetype/packagetype.h"
#include "p2p/common/protocols/file_consumer.grpc.pb.h"

namespace p2p::client::handler::consumer {
namespace {

namespace pb = com::tarvos::p2p::v1::client;
namespace send = peer::download::send;
using namespace std::chrono_literals;
using peer::download::clients::PieceData;

constexpr size_t kPiece = 2 * 1024 * 1024;

class StaticKeys final : public key::Service {
 public:
  commons::Context AttachTokenToContext(const commons::Context& ctx) const override {
    return access_client::traceid_appender::AppendToOutgoingContext(ctx, "system-auth",
                                                                    "peer-system-token");
  }
  void Close(const commons::Context&) override {}
  void JoinDaemon(const commons::Context&, const commons::Channel<int>&) override {}
};

// Hands `content` to the sink in 2 MiB pieces, as the real service does with the engine's pieces;
// with `holdAfterFirst` it waits after the first piece until the call's context ends.
class ScriptedSend final : public send::Service {
 public:
  struct Call {
    std::string clientAddress, path, target;
    bool reportTraffic = false;
    access_client::traceid_appender::Metadata outgoing;
    std::string packageType;
  };

  commons::Status DownloadFromPeersAndSendToClient(
      const commons::Context& ctx, const std::string& clientAddress, const std::string& path,
      const std::string& target, send::SendContentFunc sink, bool reportTraffic) override {
    auto nil = commons::log::NilLogger();
    {
      std::lock_guard lock(mu_);
      calls_.push_back({clientAddress, path, target, reportTraffic,
                        access_client::traceid_appender::OutgoingMetadata(ctx),
                        p2p::common::packagetype::FromContext(ctx, *nil)});
    }
    if (refusal) return commons::Unexpected(*refusal);
    for (size_t at = 0; at < content.size(); at += kPiece) {
      auto piece = PieceData::FromString(content.substr(at, kPiece));
      if (auto s = sink(piece, int64_t(content.size())); !s) {
        return commons::Unexpected(
            commons::Errorf("error while sending downloaded file %s: %w", path, s.error()));
      }
      if (holdAfterFirst) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!ctx.Err() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(5ms);
        }
        sawCancel = ctx.Err().has_value();
        // A piece handed to a consumer that has gone fails at once instead of waiting.
        writeAfterCancelFailed = !sink(piece, int64_t(content.size()));
        return commons::Unexpected(commons::Errorf("the requester has gone"));
      }
    }
    return {};
  }

  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::string content;
  std::optional<commons::Error> refusal;
  bool holdAfterFirst = false;
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> writeAfterCancelFailed{false};

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

class FileConsumerHandlerTest : public application::testutil::PeerServerTestBase {
 protected:
  void SetUp() override {
    PeerServerTestBase::SetUp();
    if (HasFatalFailure()) return;
    auth_ = p2p::common::authentication::NewCommonAuthService(
        bearer_, p2p::common::authentication::VerifierOf(access_->GetPermissionLessTokenService()));
    send_ = std::make_shared<ScriptedSend>();
    auto server =
        Serve(NewFileConsumerResource(ctx_, bearer_, send_, std::make_shared<StaticKeys>(), auth_));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    stub_ = pb::ConsumerResource::NewStub(TrustingChannel());
  }
  void TearDown() override {
    server_.reset();
    PeerServerTestBase::TearDown();
  }

  std::string DownloadToken(const std::string& path) const {
    const int64_t now = std::time(nullptr);
    auto token = pki_->TokenKey().Mint(
        {{"aud", {"tvdep@*"}},
         {"sub", "users/u"},
         {"scp", "path.checksum:" + commons::crypto::primitives::Sha1Hex(path) + ":read api:*"},
         {"iat", now},
         {"exp", now + 3600},
         {"jti", "j"}});
    EXPECT_TRUE(token) << token.error().message();
    return token ? *token : "";
  }

  struct Outcome {
    grpc::Status status;
    std::vector<std::string> messages;
  };
  Outcome Download(const std::string& filename, const std::string& target,
                   std::optional<std::string> token) {
    return DownloadOver(*stub_, filename, target, std::move(token));
  }
  static Outcome DownloadOver(pb::ConsumerResource::StubInterface& stub,
                              const std::string& filename, const std::string& target,
                              std::optional<std::string> token) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 20s);
    if (token) call.AddMetadata("user-auth", *token);
    pb::DownloadRequest request;
    request.set_filename(filename);
    request.set_target(target);
    Outcome out;
    auto reader = stub.Download(&call, request);
    pb::DownloadResponse message;
    while (reader->Read(&message)) out.messages.push_back(message.data());
    out.status = reader->Finish();
    return out;
  }

  p2p::common::authentication::CommonAuthServicePtr auth_;
  std::shared_ptr<ScriptedSend> send_;
  application::PeerGrpcServerPtr server_;
  std::unique_ptr<pb::ConsumerResource::Stub> stub_;
};

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = char(x >> 24);
  }
  return s;
}

TEST_F(FileConsumerHandlerTest, StreamsOneMessagePerPieceWithTheCallersTokens) {
  send_->content = Bytes(5 * 1024 * 1024);
  // The name is sanitised before the token check and the download; the token is for that name.
  const std::string token = DownloadToken("repo/a-b.bin");
  Outcome out = Download("repo/a b.bin", "", token);
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  ASSERT_EQ(out.messages.size(), 3u);
  EXPECT_EQ(out.messages[0].size(), 2097152u);
  EXPECT_EQ(out.messages[1].size(), 2097152u);
  EXPECT_EQ(out.messages[2].size(), 1048576u);
  EXPECT_EQ(
      commons::crypto::primitives::Sha256Hex(out.messages[0] + out.messages[1] + out.messages[2]),
      commons::crypto::primitives::Sha256Hex(send_->content));

  auto calls = send_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "repo/a-b.bin");
  EXPECT_EQ(calls[0].target, "");
  EXPECT_TRUE(calls[0].reportTraffic);
  EXPECT_EQ(calls[0].packageType, "Generic");
  EXPECT_EQ(calls[0].clientAddress.rfind("127.0.0.1:", 0), 0u) << calls[0].clientAddress;
  const access_client::traceid_appender::Metadata expected = {{"system-auth", "peer-system-token"},
                                                              {"user-auth", token}};
  EXPECT_EQ(calls[0].outgoing, expected);
}

TEST_F(FileConsumerHandlerTest, RefusesBeforeAnyDownload) {
  send_->content = Bytes(100);
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::string text;
  } cases[] = {
      {"no user-auth", std::nullopt, "error when extracting context metadata"},
      {"token of another path", DownloadToken("repo/other.bin"), ""},
      {"not a token", "garbage", ""},
  };
  for (const Case& c : cases) {
    Outcome out = Download("repo/a.bin", "", c.token);
    EXPECT_FALSE(out.status.ok()) << c.name;
    EXPECT_TRUE(out.messages.empty()) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(out.status.error_message(), c.text) << c.name;
    }
  }
  EXPECT_TRUE(send_->Calls().empty()) << "the service was never asked";
}

TEST_F(FileConsumerHandlerTest, ARefusedTargetEndsWithInvalidArgument) {
  const std::string text = "error while downloading file repo/a.bin for client x: outside";
  const commons::Error refusal = commons::Errorf(commons::kinds::kInvalidArgument,
                                                 "target /etc/x is outside the watch folder");
  // The service's wrapping keeps the refusal's kind, or at least the refusal as its cause.
  for (const commons::Error& reported : {commons::Error(refusal.kind(), text, refusal),
                                         commons::Error(commons::kinds::kUnknown, text, refusal)}) {
    send_->refusal = reported;
    Outcome out = Download("repo/a.bin", "/etc/x", DownloadToken("repo/a.bin"));
    EXPECT_EQ(out.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(out.status.error_message(), text);
    EXPECT_TRUE(out.messages.empty());
  }
  auto calls = send_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, "/etc/x") << "the target goes to the engine as requested";
}

TEST_F(FileConsumerHandlerTest, ACallerWithoutANetworkAddressIsTheUnknownClient) {
  // The same handler behind a Unix socket: gRPC gives the call no network address.
  auto handler =
      NewFileConsumerResource(ctx_, bearer_, send_, std::make_shared<StaticKeys>(), auth_);
  const std::string socket = "unix:" + home_.Path() + "/consumer.sock";
  grpc::ServerBuilder builder;
  builder.AddListeningPort(socket, grpc::InsecureServerCredentials());
  builder.RegisterService(handler.get());
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = pb::ConsumerResource::NewStub(
      grpc::CreateChannel(socket, grpc::InsecureChannelCredentials()));
  send_->content = "abc";
  Outcome out = DownloadOver(*stub, "repo/a.bin", "", DownloadToken("repo/a.bin"));
  server->Shutdown();
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_EQ(out.messages, std::vector<std::string>{"abc"});
  ASSERT_EQ(send_->Calls().size(), 1u);
  EXPECT_EQ(send_->Calls()[0].clientAddress, "unknown-rpc-client");
}

TEST_F(FileConsumerHandlerTest, ACancelledConsumerEndsTheDownloadsContext) {
  send_->content = Bytes(3 * kPiece);
  send_->holdAfterFirst = true;
  grpc::ClientContext call;
  call.AddMetadata("user-auth", DownloadToken("repo/a.bin"));
  pb::DownloadRequest request;
  request.set_filename("repo/a.bin");
  auto reader = stub_->Download(&call, request);
  pb::DownloadResponse message;
  ASSERT_TRUE(reader->Read(&message));
  EXPECT_EQ(message.data().size(), kPiece);
  call.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (!send_->sawCancel && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(send_->sawCancel);
  while (!send_->writeAfterCancelFailed && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(send_->writeAfterCancelFailed);
}

}  // namespace
}  // namespace p2p::client::handler::consumer
