// ConsumerResource.Download on the peer's TLS server with the real download-and-send service and
// download engine behind it: the bytes come from a FakePeer through the whole engine, and the
// tracker is a FakeTracker.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "commons/crypto/primitives.h"
#include "p2p/client/application/grpc_server_testutil.h"
#include "p2p/client/handler/consumer/file_consumer_handler.h"
#include "p2p/client/peer/download/engine/engine_testutil.h"
#include "p2p/client/peer/download/send/service.h"
#include "p2p/client/testing/content.h"
#include "p2p/client/testing/fake_peer.h"
#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/protocols/file_consumer.grpc.pb.h"

namespace p2p::client::handler::consumer {
namespace {

namespace pb = com::tarvos::p2p::v1::client;
namespace engine_testutil = peer::download::engine::testutil;
using namespace std::chrono_literals;
using client::testing::FakePeer;

constexpr char kServedFile[] = "repo/served.bin";
constexpr size_t kMessageSize = 2 * 1024 * 1024;

class ConsumerThroughEngineTest : public application::testutil::PeerServerTestBase {
 protected:
  void SetUp() override {
    PeerServerTestBase::SetUp();
    if (HasFatalFailure()) return;
    watch_ = home_.Path() + "/watch";
    std::filesystem::create_directories(watch_ + "/repo");
    peer_ = FakePeer::Start(pki_);
    ASSERT_NE(peer_, nullptr);
    engine_testutil::ScriptRegistration(*tracker_, /*retries=*/100, /*delayMillis=*/320);
    auto b = Builder();
    b.SelfGrpcAddress(SelfAddress())
        .WatchFolder(watch_)
        .MaximumNumberOfCallRetries(100)
        .MaximumErrorDelayMillis(320)
        .MaximumCallTimeoutMillis(5000)
        .ReportAvailabilityIntervalMillis(60000);
    engineConfig_ = NewConfigService(b);
    engine_ = engine_testutil::NewTestEngine(ctx_, engineConfig_, bearer_, *tracker_,
                                             TrustedTlsChannel(), pki_->CaPem());
    auto auth = p2p::common::authentication::NewCommonAuthService(
        bearer_, p2p::common::authentication::VerifierOf(access_->GetPermissionLessTokenService()));
    auto server = Serve(NewFileConsumerResource(
        ctx_, bearer_, peer::download::send::NewService(engine_.engine, bearer_),
        std::make_shared<client::testing::FixedSystemToken>(), auth));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    stub_ = pb::ConsumerResource::NewStub(TrustingChannel());
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : Log().Lines()) std::cerr << line.text << "\n";
    }
    server_.reset();
    engine_ = {};
    peer_.reset();
    PeerServerTestBase::TearDown();
  }

  void ServeFromPeer(const std::string& content) {
    peer_->Serve(kServedFile, content);
    engine_testutil::AnswerPeersInfo(*tracker_, {peer_.get()}, content);
  }

  struct Streamed {
    grpc::Status status;
    std::vector<std::string> messages;
    std::string Joined() const {
      std::string all;
      for (const auto& m : messages) all += m;
      return all;
    }
  };
  Streamed Download(const std::string& filename, const std::string& target,
                    const std::string& token) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 30s);
    call.AddMetadata("user-auth", token);
    pb::DownloadRequest request;
    request.set_filename(filename);
    request.set_target(target);
    Streamed out;
    auto reader = stub_->Download(&call, request);
    pb::DownloadResponse message;
    while (reader->Read(&message)) out.messages.push_back(message.data());
    out.status = reader->Finish();
    return out;
  }

  static std::string Sha256(const std::string& s) {
    return commons::crypto::primitives::Sha256Hex(s);
  }
  static std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string watch_;
  std::unique_ptr<FakePeer> peer_;
  config::ServicePtr engineConfig_;
  engine_testutil::TestEngine engine_;
  application::PeerGrpcServerPtr server_;
  std::unique_ptr<pb::ConsumerResource::Stub> stub_;
};

TEST_F(ConsumerThroughEngineTest, AValidTokenStreamsTheFileFromThePeersOneMessagePerPiece) {
  const std::string content = client::testing::SeededContent(5 * 1024 * 1024, 51);
  ServeFromPeer(content);

  Streamed out = Download(kServedFile, "", peer_->DownloadToken(kServedFile));
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  ASSERT_EQ(out.messages.size(), 3u);
  EXPECT_EQ(out.messages[0].size(), 2097152u);
  EXPECT_EQ(out.messages[1].size(), 2097152u);
  EXPECT_EQ(out.messages[2].size(), 1048576u);
  EXPECT_EQ(Sha256(out.Joined()), Sha256(content));
  EXPECT_EQ(Sha256(ReadWhole(watch_ + "/" + kServedFile)), Sha256(content));
  EXPECT_EQ(tracker_->Calls("PeersInfo").size(), 1u);
  EXPECT_GE(peer_->PieceCalls(2), 1);
}

// The token is checked before the engine is asked, so a file held locally is no exception.
TEST_F(ConsumerThroughEngineTest, ATokenForAnotherPathIsRefusedAlsoForAFileHeldLocally) {
  const std::string name = "repo/held.bin";
  const std::string content = client::testing::SeededContent(3 * 1024 * 1024, 53);
  std::ofstream(watch_ + "/" + name, std::ios::binary) << content;
  ASSERT_TRUE(engine_.store->RecalculateFileState(ctx_, name, watch_ + "/" + name));

  Streamed refused = Download(name, "", peer_->DownloadToken("repo/other.bin"));
  EXPECT_FALSE(refused.status.ok());
  EXPECT_TRUE(refused.messages.empty());

  // The same file with its own token comes from disk.
  Streamed held = Download(name, "", peer_->DownloadToken(name));
  ASSERT_TRUE(held.status.ok()) << held.status.error_message();
  EXPECT_EQ(held.messages.size(), 2u);
  EXPECT_EQ(Sha256(held.Joined()), Sha256(content));
  EXPECT_TRUE(tracker_->Calls("PeersInfo").empty());
  EXPECT_EQ(peer_->MetaCalls(), 0);
}

TEST_F(ConsumerThroughEngineTest, AnAbsoluteTargetOutsideTheWatchFolderIsAnInvalidArgument) {
  const std::string content = client::testing::SeededContent(100, 55);
  ServeFromPeer(content);
  const std::string outside = home_.Path() + "/outside";
  for (const std::string& target : {outside + "/x.bin", watch_ + "/../outside/y.bin"}) {
    SCOPED_TRACE(target);
    Streamed out = Download(kServedFile, target, peer_->DownloadToken(kServedFile));
    EXPECT_EQ(out.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT)
        << out.status.error_message();
    EXPECT_TRUE(out.messages.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_TRUE(tracker_->Calls("PeersInfo").empty());
  EXPECT_TRUE(tracker_->Calls("RegisterPeer").empty());
}

// The first consumer hangs up after its first message while a second one has joined the same
// download: the download goes on and the second consumer gets every byte.
TEST_F(ConsumerThroughEngineTest, AConsumerThatLeavesDoesNotEndTheSharedDownload) {
  const std::string content = client::testing::SeededContent(5 * 1024 * 1024, 57);
  ServeFromPeer(content);
  peer_->HangPiece(2);  // the download stays open until the test lets it finish
  const std::string token = peer_->DownloadToken(kServedFile);

  grpc::ClientContext first;
  first.AddMetadata("user-auth", token);
  pb::DownloadRequest request;
  request.set_filename(kServedFile);
  auto reader = stub_->Download(&first, request);
  pb::DownloadResponse message;
  ASSERT_TRUE(reader->Read(&message));
  EXPECT_EQ(message.data().size(), kMessageSize);

  std::optional<Streamed> second;
  std::thread joiner([&] { second = Download(kServedFile, "", token); });
  // The second consumer has joined once it is caught up with the pieces already held.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (Log().Find(commons::log::Level::kInfo, "Client is catching up").empty() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  first.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  peer_->Reset();
  joiner.join();

  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->status.ok()) << second->status.error_message();
  ASSERT_EQ(second->messages.size(), 3u);
  EXPECT_EQ(Sha256(second->Joined()), Sha256(content));
  EXPECT_EQ(Sha256(ReadWhole(watch_ + "/" + kServedFile)), Sha256(content));
  EXPECT_FALSE(Log().Find(commons::log::Level::kInfo, "Client is catching up").empty());
}

}  // namespace
}  // namespace p2p::client::handler::consumer
