// The local piece store behind the real ProviderResource server on 127.0.0.1: download tokens
// from the test minter, checked by the offline access client; the file state store in a
// temporary folder.
#include "p2p/client/storage/local/local_file_store.h"

#include <ctime>
#include <filesystem>
#include <random>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "access/client/facade/access_client.h"
#include "access/client/logging/logger.h"
#include "access/contracts/testing/loopback_server.h"
#include "commons/crypto/primitives.h"
#include "p2p/client/global/config/listener/rate_limiter.h"
#include "p2p/client/storage/file/storage_testutil.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/authentication/token_verifier.h"
#include "p2p/common/handler/file_provider_handler.h"
#include "p2p/common/pieces/file_service.h"
#include "p2p/common/protocols/file_provider.grpc.pb.h"
#include "p2p/common/rpc/message_size.h"
#include "standins/testing/token_keys.h"

namespace p2p::client::storage::local {
namespace {

namespace pb = com::tarvos::p2p::v1::client;
using common::pieces::BlobPart;
using common::pieces::kPieceSize;
using commons::Context;
using file::testutil::kMiB;

const Context kBg = Context::Background();

std::string SeededBytes(size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class LocalFileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = folder_.NewConfig();
    files_ = folder_.Open(config_);
    store_ = NewLocalFileStore(kBg, folder_.bearer, files_);

    auto key = standins::testing::TestTokenKey::Create();
    ASSERT_TRUE(key) << key.error().message();
    key_ = std::move(*key);
    // One access client per process: another suite's may still be there.
    access_client::facade::ResetAccessClientInstancesForTest();
    auto wrapper = common::access_wrapper::InitAccessClient(
        key_->certificate_der(), *config_->GetConfig(), commons::log::NilLogger());
    ASSERT_TRUE(wrapper) << wrapper.error().message();
    auto auth = common::authentication::NewCommonAuthService(
        folder_.bearer,
        common::authentication::VerifierOf((*wrapper)->GetPermissionLessTokenService()));
    auto supplier = config::NewCommonConfigSupplier(config_);
    fileService_ =
        common::pieces::NewFileService(kBg, supplier, folder_.bearer, store_,
                                       config::listener::NewListeningUploadRateLimiter(
                                           config::listener::kFileUploadRateLimit, *config_));
    provider_ =
        common::handler::NewFileProviderResource(kBg, supplier, folder_.bearer, fileService_, auth);
    server_ = access_contracts::LoopbackServer::Start([&](grpc::ServerBuilder& b) {
      b.RegisterService(provider_.get());
      common::rpc::ApplyMessageSizeLimit(b, 2000);
    });
    ASSERT_NE(server_, nullptr);
    grpc::ChannelArguments args;
    common::rpc::ApplyMessageSizeLimit(args, 2000);
    stub_ = pb::ProviderResource::NewStub(server_->NewChannel(args));
  }
  void TearDown() override {
    server_.reset();
    access_client::logging::ResetLoggerForTest();
    access_client::facade::ResetAccessClientInstancesForTest();
  }

  void AddMetadata(grpc::ClientContext& call, const std::string& name) {
    access_contracts::BoundCall(call);
    const int64_t now = std::time(nullptr);
    auto token = key_->Mint(
        {{"aud", {"tvdep@*"}},
         {"sub", "users/u"},
         {"scp", "path.checksum:" + commons::crypto::primitives::Sha1Hex(name) + ":read api:*"},
         {"iat", now},
         {"exp", now + 3600},
         {"jti", "j"}});
    ASSERT_TRUE(token);
    call.AddMetadata("user-auth", *token);
  }

  grpc::Status Meta(const std::string& name, pb::GetMetaInfoResponse& out) {
    grpc::ClientContext call;
    AddMetadata(call, name);
    pb::GetMetaInfoRequest request;
    request.set_filename(name);
    return stub_->GetMetaInfo(&call, request, &out);
  }

  grpc::Status Piece(const std::string& name, int32_t number, std::string& out) {
    grpc::ClientContext call;
    AddMetadata(call, name);
    pb::GetPieceRequest request;
    request.set_filename(name);
    request.set_piecenumber(number);
    auto reader = stub_->GetPiece(&call, request);
    pb::GetPieceResponse message;
    while (reader->Read(&message)) out += message.data();
    return reader->Finish();
  }

  // A 5 MiB download in progress with pieces 0 and 2 recorded, the work file written whole.
  std::string StartDownload(const std::string& name, const std::string& content) {
    const std::string work = folder_.Write("dl.bin.downloading", content);
    for (int index : {2, 0}) {
      const std::string_view piece =
          std::string_view(content).substr(index * kPieceSize, kPieceSize);
      EXPECT_TRUE(files_->SavePieceAvailable(kBg, name, work, content.size(), index,
                                             std::span<const char>(piece.data(), piece.size())));
    }
    return work;
  }

  file::testutil::StoreFolder folder_;
  config::ServicePtr config_;
  file::BitfieldStorageServicePtr files_;
  std::shared_ptr<common::pieces::PieceRetrieverConsumer> store_;
  std::unique_ptr<standins::testing::TestTokenKey> key_;
  common::pieces::FileServicePtr fileService_;
  std::unique_ptr<common::handler::ProviderResourceServer> provider_;
  std::unique_ptr<access_contracts::LoopbackServer> server_;
  std::unique_ptr<pb::ProviderResource::Stub> stub_;
};

TEST_F(LocalFileStoreTest, ADownloadInProgressServesTheRecordedPieces) {
  const std::string content = SeededBytes(5 * kMiB);
  StartDownload("repo/dl.bin", content);

  pb::GetMetaInfoResponse meta;
  grpc::Status st = Meta("repo/dl.bin", meta);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(meta.checksum().empty());
  ASSERT_EQ(meta.pieces_size(), 2);
  EXPECT_EQ(meta.pieces(0).pos(), 0);
  EXPECT_EQ(meta.pieces(1).pos(), 2);
  EXPECT_EQ(meta.pieces(1).size().value(), kMiB);

  // The last piece is the range [4 MiB, 5 MiB).
  std::string piece;
  st = Piece("repo/dl.bin", 2, piece);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(piece.size(), 1048576u);
  EXPECT_EQ(piece, content.substr(4 * kMiB));
}

TEST_F(LocalFileStoreTest, ACompleteFileAndAnUnknownName) {
  const std::string content = SeededBytes(3 * kMiB);
  ASSERT_TRUE(
      files_->RecalculateFileState(kBg, "repo/full.bin", folder_.Write("full.bin", content)));
  pb::GetMetaInfoResponse meta;
  ASSERT_TRUE(Meta("repo/full.bin", meta).ok());
  EXPECT_EQ(meta.checksum(), *commons::crypto::primitives::HexDecode(
                                 commons::crypto::primitives::Sha256Hex(content)));
  EXPECT_EQ(meta.pieces_size(), 2);
  std::string piece;
  ASSERT_TRUE(Piece("repo/full.bin", 0, piece).ok());
  EXPECT_EQ(piece, content.substr(0, kPieceSize));

  pb::GetMetaInfoResponse none;
  grpc::Status st = Meta("repo/none.bin", none);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error_message(),
            "can't read file state for repo/none.bin: can't find state for repo/none.bin. <nil>");
}

TEST_F(LocalFileStoreTest, ABackingFileDeletedBehindTheStoreCannotBeRead) {
  const std::string work = StartDownload("repo/dl.bin", SeededBytes(5 * kMiB));
  std::filesystem::remove(work);
  for (int n : {0, 2}) {
    std::string piece;
    grpc::Status st = Piece("repo/dl.bin", n, piece);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.error_message(),
              "can't read file " + work + ". open " + work + ": No such file or directory");
    EXPECT_TRUE(piece.empty());
  }
  auto direct = store_->GetBinaryPartsByPathOrChecksum(kBg, {}, "repo/dl.bin",
                                                       std::vector<BlobPart>{{0, 10}});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message().rfind("can't read file " + work + ". ", 0), 0u);
}

TEST_F(LocalFileStoreTest, RangesAreReadInOrderAndCheckedFirst) {
  const std::string content = SeededBytes(5 * kMiB);
  const std::string work = StartDownload("repo/dl.bin", content);

  auto two = store_->GetBinaryPartsByPathOrChecksum(kBg, {}, "repo/dl.bin",
                                                    std::vector<BlobPart>{{0, 10}, {100, 110}});
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(*two, content.substr(0, 10) + content.substr(100, 10));

  struct Case {
    BlobPart part;
    std::string error;
  };
  const int64_t size = 5 * kMiB;
  const Case cases[] = {
      {{size - 1, size + 1},
       "can't read from file " + work + " at " + std::to_string(size - 1) + ". unexpected EOF"},
      {{-1, 10}, "invalid range [-1, 10) of " + work},
      {{10, 9}, "invalid range [10, 9) of " + work},
      // Refused before a buffer of that size is made.
      {{0, int64_t{1} << 62}, "can't read from file " + work + " at 0. unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto parts = store_->GetBinaryPartsByPathOrChecksum(kBg, {}, "repo/dl.bin",
                                                        std::vector<BlobPart>{{0, 4}, c.part});
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().message(), c.error);
    std::vector<char> buffer(16);
    auto into = store_->ReadPartInto(kBg, {}, "repo/dl.bin", c.part, buffer);
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error().message(), c.error);
  }
  auto unknown =
      store_->GetBinaryPartsByPathOrChecksum(kBg, {}, "repo/none", std::vector<BlobPart>{{0, 1}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "can't find state for repo/none. <nil>");
}

}  // namespace
}  // namespace p2p::client::storage::local
