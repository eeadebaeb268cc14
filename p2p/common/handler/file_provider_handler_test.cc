// ProviderResource over a real call on 127.0.0.1: an in-memory store, download tokens from the
// test key checked by the offline access client, the serving pool and a throttle on a fake clock.
#include "p2p/common/handler/file_provider_handler.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "access/client/facade/access_client.h"
#include "access/client/logging/logger.h"
#include "access/contracts/testing/loopback_server.h"
#include "commons/crypto/primitives.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/config/in_memory_common_config.h"
#include "p2p/common/handler/file_provider_handler_impl.h"
#include "p2p/common/pieces/piece_stores.h"
#include "p2p/common/pieces/piece_stream.h"
#include "p2p/common/protocols/file_provider.grpc.pb.h"
#include "p2p/common/rpc/message_size.h"
#include "p2p/common/rpc/status.h"
#include "p2p/common/throttle/fake_clock.h"
#include "standins/testing/token_keys.h"

namespace p2p::common::handler {
namespace {

namespace pb = com::tarvos::p2p::v1::client;
using nlohmann::json;

constexpr size_t kFileSize = 5000000;
const char kFile[] = "repo/file.bin";

std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct Reply {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::vector<std::string> chunks;  // GetPiece
  pb::GetMetaInfoResponse meta;     // GetMetaInfo
};

class FileProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = standins::testing::TestTokenKey::Create();
    ASSERT_TRUE(key) << key.error().message();
    key_ = std::move(*key);
    sink_ = std::make_shared<authentication::LineSink>();
    bearer_ = std::make_unique<authentication::TestBearer>(sink_);
    auto wrapper = access_wrapper::InitAccessClient(key_->certificate_der(), *config_,
                                                    commons::log::NilLogger());
    ASSERT_TRUE(wrapper) << wrapper.error().message();
    auth_ = authentication::NewCommonAuthService(
        *bearer_, authentication::VerifierOf((*wrapper)->GetPermissionLessTokenService()));

    content_ = RandomBytes(kFileSize);
    store_->Put(kFile, content_);
    store_->Put("repo/empty.bin", "");
    store_->Put("repo/my-file.bin", "sanitised");
    pieces::FileInfo trailing = pieces::InfoOf(content_.substr(0, pieces::kPieceSize));
    trailing.Pieces[1] = pieces::MetaPiece{};  // listed, but no data
    store_->Put("repo/whole.bin", content_.substr(0, pieces::kPieceSize), trailing);
  }
  void TearDown() override {
    server_.reset();
    access_client::logging::ResetLoggerForTest();
    access_client::facade::ResetAccessClientInstancesForTest();
  }

  // Serves with an upload throttle of `uploadLimit` KB/s on the fake clock, from `store` when
  // given (else the memory store).
  void Start(int64_t maximumPeers, int64_t uploadLimit = 0,
             std::shared_ptr<pieces::PieceRetrieverConsumer> store = nullptr) {
    auto values = config_->Values();
    values.MaximumPeersToServe = maximumPeers;
    values.UploadRateLimit = uploadLimit;
    config_->Set(values);
    auto supplier = [c = config_] { return config::CommonConfigPtr(c); };
    if (!store) store = store_;
    files_ = pieces::NewFileService(commons::Context::Background(), supplier, *bearer_, store,
                                  throttle::NewRateLimiter(uploadLimit, clock_));
    service_ =
        NewFileProviderResource(commons::Context::Background(), supplier, *bearer_, files_, auth_);
    EXPECT_EQ(bearer_->names.back(), "file_handler");
    server_ = access_contracts::LoopbackServer::Start([&](grpc::ServerBuilder& b) {
      b.RegisterService(service_.get());
      rpc::ApplyMessageSizeLimit(b, 2000);
    });
    ASSERT_NE(server_, nullptr);
    grpc::ChannelArguments args;
    rpc::ApplyMessageSizeLimit(args, 2000);
    stub_ = pb::ProviderResource::NewStub(server_->NewChannel(args));
  }

  const throttle::WorkToken& Pool() {
    return static_cast<FileProviderHandler&>(*service_).WorkTokenProvider();
  }

  std::string Token(const std::string& path) {
    const int64_t now = std::time(nullptr);
    auto token = key_->Mint(
        {{"aud", {"tvdep@*"}},
         {"sub", "users/u"},
         {"scp", "path.checksum:" + commons::crypto::primitives::Sha1Hex(path) + ":read api:*"},
         {"iat", now},
         {"exp", now + 3600},
         {"jti", "j"}});
    EXPECT_TRUE(token);
    return token ? *token : "";
  }

  Reply Meta(const std::string& name, const std::string& tokenPath) {
    grpc::ClientContext call;
    access_contracts::BoundCall(call);
    call.AddMetadata("user-auth", Token(tokenPath));
    pb::GetMetaInfoRequest request;
    request.set_filename(name);
    Reply r;
    grpc::Status st = stub_->GetMetaInfo(&call, request, &r.meta);
    r.code = st.error_code();
    r.message = st.error_message();
    return r;
  }

  Reply Piece(const std::string& name, int32_t number, const std::string& tokenPath) {
    grpc::ClientContext call;
    access_contracts::BoundCall(call);
    call.AddMetadata("user-auth", Token(tokenPath));
    pb::GetPieceRequest request;
    request.set_filename(name);
    request.set_piecenumber(number);
    auto reader = stub_->GetPiece(&call, request);
    Reply r;
    pb::GetPieceResponse message;
    while (reader->Read(&message)) r.chunks.push_back(message.data());
    grpc::Status st = reader->Finish();
    r.code = st.error_code();
    r.message = st.error_message();
    return r;
  }

  std::shared_ptr<config::InMemoryCommonConfig> config_ =
      std::make_shared<config::InMemoryCommonConfig>();
  std::unique_ptr<standins::testing::TestTokenKey> key_;
  std::shared_ptr<authentication::LineSink> sink_;
  std::unique_ptr<authentication::TestBearer> bearer_;
  authentication::CommonAuthServicePtr auth_;
  std::string content_;
  std::shared_ptr<pieces::MemoryStore> store_ =
      std::make_shared<pieces::MemoryStore>();
  throttle::FakeClock clock_{throttle::FakeClock::kAutoAdvance};
  pieces::FileServicePtr files_;
  std::unique_ptr<ProviderResourceServer> service_;
  std::unique_ptr<access_contracts::LoopbackServer> server_;
  std::unique_ptr<pb::ProviderResource::Stub> stub_;
};

std::string Crc(std::string_view bytes) {
  auto b = pieces::Crc32Bytes(pieces::CalcCrc32(bytes));
  return std::string(b.begin(), b.end());
}

TEST_F(FileProviderTest, MetaInfoListsHeldPiecesWithTheirChecksums) {
  Start(2);
  Reply r = Meta(kFile, kFile);
  ASSERT_EQ(r.code, grpc::StatusCode::OK) << r.message;
  EXPECT_EQ(r.meta.checksum(), *commons::crypto::primitives::HexDecode(
                                   commons::crypto::primitives::Sha256Hex(content_)));
  ASSERT_EQ(r.meta.pieces_size(), 3);
  for (int i = 0; i < 3; ++i) {
    const pb::Meta& m = r.meta.pieces(i);
    EXPECT_EQ(m.pos(), i);
    EXPECT_EQ(m.checksum(), Crc(std::string_view(content_).substr(i * pieces::kPieceSize, pieces::kPieceSize)));
    EXPECT_EQ(m.has_size(), i == 2);
  }
  EXPECT_EQ(r.meta.pieces(2).size().value(), 805696);

  Reply whole = Meta("repo/whole.bin", "repo/whole.bin");
  ASSERT_EQ(whole.meta.pieces_size(), 1);  // the entry of size 0 is left out
  EXPECT_FALSE(whole.meta.pieces(0).has_size());

  Reply none = Meta("repo/none.bin", "repo/none.bin");
  EXPECT_EQ(none.code, grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(none.message, "can't read file state for repo/none.bin: no file named repo/none.bin");

  const auto lines = sink_->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Processing GetMetaInfo for repo/file.bin"),
            lines.end());
  const std::string found = "Found 3 pieces with file checksum " +
                            commons::crypto::primitives::Sha256Hex(content_) +
                            " and size 5000000 in ";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.rfind(found, 0) == 0; }));
}

TEST_F(FileProviderTest, PiecesStreamInSubPiecesAndOutsideTheFileAreRefused) {
  Start(2);
  struct Case {
    const char* name;
    const char* file;
    int32_t piece;
    std::vector<size_t> sizes;
    std::string refusal;  // UNKNOWN with this text; empty: OK
  };
  const Case cases[] = {
      {"full piece", kFile, 0, {524288, 524288, 524288, 524288}, ""},
      {"last piece", kFile, 2, {524288, 281408}, ""},
      {"past the end",
       kFile,
       3,
       {},
       "piece number 3 is outside the file repo/file.bin limits (6291456/5000000)"},
      {"negative",
       kFile,
       -1,
       {},
       "piece number -1 is outside the file repo/file.bin limits (-2097152/5000000)"},
      {"largest int32",
       kFile,
       2147483647,
       {},
       "piece number 2147483647 is outside the file repo/file.bin limits "
       "(4503599625273344/5000000)"},  // 2^52 - 2^21: no 32-bit overflow
      {"empty file",
       "repo/empty.bin",
       0,
       {},
       "piece number 0 is outside the file repo/empty.bin limits (0/0)"},
      {"unknown file", "repo/none.bin", 0, {}, "no file named repo/none.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Piece(c.file, c.piece, c.file);
    EXPECT_EQ(r.code, c.refusal.empty() ? grpc::StatusCode::OK : grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(r.message, c.refusal);
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& chunk : r.chunks) {
      sizes.push_back(chunk.size());
      joined += chunk;
    }
    EXPECT_EQ(sizes, c.sizes);
    if (c.refusal.empty()) {
      EXPECT_TRUE(joined == std::string_view(content_).substr(c.piece * pieces::kPieceSize, pieces::kPieceSize));
    }
  }
  EXPECT_EQ(Pool().Free(), 2);
}

TEST_F(FileProviderTest, ReceiverCollectsAPieceThatMatchesItsMeta) {
  Start(2);
  Reply meta = Meta(kFile, kFile);
  ASSERT_EQ(meta.meta.pieces_size(), 3);
  grpc::ClientContext call;
  access_contracts::BoundCall(call);
  call.AddMetadata("user-auth", Token(kFile));
  pb::GetPieceRequest request;
  request.set_filename(kFile);
  request.set_piecenumber(2);
  auto reader = stub_->GetPiece(&call, request);
  pb::GetPieceResponse scratch;
  auto unlimited = throttle::NewRateLimiter(0);
  auto piece = pieces::ReceivePieceFromStreaming(commons::Context::Background(), 0, *unlimited,
                                                 pieces::GetPieceReceiver(*reader, scratch));
  ASSERT_TRUE(piece) << piece.error().message();
  EXPECT_EQ(piece->size(), 805696u);
  EXPECT_EQ(Crc(piece->view()), meta.meta.pieces(2).checksum());
}

// A file store reads each piece into a pooled buffer that the messages reference until written
// out; the raw stub copies each message's data straight into the receiver's buffer. Transfers at
// once must each get their own piece's bytes while buffers go back to the pool and are reused.
TEST_F(FileProviderTest, PooledPiecesReachTheRawStubIntactWithTransfersAtOnce) {
  commons::sysconfig::testutil::TempDir dir;
  auto disk = pieces::FileStore::Open(kFile, dir.Write("file.bin", content_));
  ASSERT_TRUE(disk) << disk.error().message();
  Start(4, 0, *disk);
  auto values = config_->Values();
  values.SubpieceSize = 100000;  // a short last sub-piece in every piece
  config_->Set(values);
  pieces::RawPieceStub raw(server_->NewChannel(grpc::ChannelArguments()));
  auto unlimited = throttle::NewRateLimiter(0);
  const std::string token = Token(kFile);
  auto fetch = [&](int32_t number) -> commons::Result<pieces::PieceBuffer> {
    grpc::ClientContext call;
    access_contracts::BoundCall(call);
    call.AddMetadata("user-auth", token);
    pb::GetPieceRequest request;
    request.set_filename(kFile);
    request.set_piecenumber(number);
    auto reader = raw.GetPiece(&call, request);
    grpc::ByteBuffer scratch;
    return pieces::ReceivePieceFromStreaming(commons::Context::Background(), 0, *unlimited,
                                             pieces::GetPieceRawReceiver(*reader, scratch));
  };
  auto transfers = [&](int32_t first) {
    for (int round = 0; round < 4; ++round) {
      for (int32_t i = 0; i < 3; ++i) {
        const int32_t n = (first + i) % 3;
        auto piece = fetch(n);
        if (!piece) return "piece " + std::to_string(n) + ": " + piece.error().message();
        if (piece->view() !=
            std::string_view(content_).substr(size_t(n) * pieces::kPieceSize, pieces::kPieceSize)) {
          return "piece " + std::to_string(n) + " differs";
        }
      }
    }
    return std::string();
  };
  auto a = std::async(std::launch::async, transfers, 0);
  auto b = std::async(std::launch::async, transfers, 1);
  EXPECT_EQ(transfers(2), "");
  EXPECT_EQ(a.get(), "");
  EXPECT_EQ(b.get(), "");

  auto outside = fetch(3);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(),
            "piece number 3 is outside the file repo/file.bin limits (6291456/5000000)");
  EXPECT_EQ(Pool().Free(), 4);
}

TEST_F(FileProviderTest, SubPieceSizeIsReadForEveryPiece) {
  Start(2);
  auto values = config_->Values();
  values.SubpieceSize = 1 << 20;
  config_->Set(values);
  EXPECT_EQ(Piece(kFile, 0, kFile).chunks.size(), 2u);
  for (int64_t size : {0, -1}) {
    values.SubpieceSize = size;
    config_->Set(values);
    Reply r = Piece(kFile, 0, kFile);
    EXPECT_EQ(r.code, grpc::StatusCode::UNKNOWN) << size;
    EXPECT_EQ(r.message, "sub-piece size " + std::to_string(size) + " is not positive");
    EXPECT_TRUE(r.chunks.empty());
  }
  EXPECT_EQ(Pool().Free(), 2);
}

// What is authorised is what is served: the sanitiser folds distinct names onto one, so a name
// that it changes is refused by both calls, whichever of the two names the token was issued for.
TEST_F(FileProviderTest, BothCallsServeOnlyTheNameTheTokenAuthorises) {
  Start(2);
  store_->Put("repo/my file.bin", "raw");  // never served: the name is not its sanitised form
  const std::string raw = "repo/my file.bin", clean = "repo/my-file.bin";
  EXPECT_EQ(Meta(clean, clean).code, grpc::StatusCode::OK);
  EXPECT_EQ(Piece(clean, 0, clean).chunks, std::vector<std::string>{"sanitised"});

  const std::string notSanitised =
      "can't calculate metadata for repo/my file.bin, Authentication failed file name "
      "\"repo/my file.bin\" is not in its sanitised form \"repo/my-file.bin\"";
  Reply meta = Meta(raw, raw);
  EXPECT_EQ(meta.code, grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(meta.message.substr(0, notSanitised.size()), notSanitised);
  EXPECT_EQ(meta.meta.pieces_size(), 0);
  Reply metaOther = Meta(raw, clean);
  EXPECT_EQ(metaOther.code, grpc::StatusCode::UNKNOWN);
  const std::string mismatch =
      "can't calculate metadata for repo/my file.bin, Authentication failed token path checksum: "
      " " +
      commons::crypto::primitives::Sha1Hex(clean) +
      ", request path checksum: " + commons::crypto::primitives::Sha1Hex(raw);
  EXPECT_EQ(metaOther.message.substr(0, mismatch.size()), mismatch);
  EXPECT_EQ(Meta(clean, raw).code, grpc::StatusCode::UNKNOWN);

  for (const std::string& tokenPath : {raw, clean}) {
    Reply piece = Piece(raw, 0, tokenPath);
    EXPECT_EQ(piece.code, grpc::StatusCode::UNKNOWN) << tokenPath;
    EXPECT_EQ(piece.message,
              "can't calculate metadata for repo/my file.bin, Authentication failed");
    EXPECT_TRUE(piece.chunks.empty());
  }
  EXPECT_EQ(Piece(clean, 0, raw).code, grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(Pool().Free(), 2);
}

// A call without any metadata and one with metadata but without "user-auth" are told apart.
TEST_F(FileProviderTest, TokenlessCallsAreRefusedWithTheirOwnReason) {
  Start(2);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::string reason;
  };
  const Case cases[] = {
      {"no metadata", {}, "couldn't read metadata from context."},
      {"other keys only", {{"system-auth", "x"}, {"x-trace", "t"}}, "no token attached to request"},
      {"empty token", {{"user-auth", ""}}, "no token attached to request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext call;
    access_contracts::BoundCall(call);
    for (const auto& [k, v] : c.metadata) call.AddMetadata(k, v);
    pb::GetMetaInfoRequest request;
    request.set_filename(kFile);
    pb::GetMetaInfoResponse reply;
    grpc::Status st = stub_->GetMetaInfo(&call, request, &reply);
    const std::string want =  // %+v: the text, then where the refusal was made
        "can't calculate metadata for repo/file.bin, Authentication failed " + c.reason;
    EXPECT_EQ(st.error_message().substr(0, want.size()), want);
  }
  EXPECT_EQ(Pool().Free(), 2);
}

TEST_F(FileProviderTest, AFullPoolRefusesAtOnceWhileMetadataIsStillAnswered) {
  clock_.SetMode(throttle::FakeClock::kBlocking);
  Start(2, 64);
  auto transfer = [&] { return Piece(kFile, 0, kFile); };
  auto first = std::async(std::launch::async, transfer);
  auto second = std::async(std::launch::async, transfer);
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // both hold a token, asleep in the throttle

  Reply busy = Piece(kFile, 1, kFile);
  EXPECT_EQ(busy.code, grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(busy.message, "maximum workers reached (2)");
  EXPECT_EQ(Meta(kFile, kFile).code, grpc::StatusCode::OK);
  // A caller without a valid token learns nothing of the pool: its token is checked first.
  Reply refused = Piece(kFile, 1, "repo/other.bin");
  EXPECT_EQ(refused.code, grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused.message, "can't calculate metadata for repo/file.bin, Authentication failed");
  EXPECT_EQ(Pool().Free(), 0);

  clock_.SetMode(throttle::FakeClock::kAutoAdvance);
  EXPECT_EQ(first.get().chunks.size(), 4u);
  EXPECT_EQ(second.get().chunks.size(), 4u);
  EXPECT_EQ(Pool().Free(), 2);
  EXPECT_EQ(Piece(kFile, 1, kFile).code, grpc::StatusCode::OK);
  EXPECT_EQ(Piece(kFile, 1, "repo/other.bin").code, grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(Pool().Free(), 2);
}

// Asks for a piece until the answer is not RESOURCE_EXHAUSTED (at most about 20 s).
Reply PieceOnceFree(const std::function<Reply()>& ask) {
  Reply r;
  for (int i = 0; i < 400; ++i) {
    r = ask();
    if (r.code != grpc::StatusCode::RESOURCE_EXHAUSTED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return r;
}

// Holders of a download token that open as many transfers as there are slots and never read
// must not keep every other caller out: a write that the caller does not take within the bound
// ends its call and frees its slot.
TEST_F(FileProviderTest, CallersThatNeverReadLoseTheirSlotsAfterTheWriteBound) {
  Start(2);
  auto values = config_->Values();
  values.SubpieceWriteTimeout = std::chrono::seconds(2);
  config_->Set(values);
  // Small windows, so that a caller that does not read stops the server's writes soon.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  pieces::RawPieceStub raw(server_->NewChannel(args));
  const std::string token = Token(kFile);
  struct Silent {
    grpc::ClientContext call;
    std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader;
  };
  std::vector<std::unique_ptr<Silent>> silent;
  for (int i = 0; i < 2; ++i) {
    auto c = std::make_unique<Silent>();
    access_contracts::BoundCall(c->call);
    c->call.AddMetadata("user-auth", token);
    pb::GetPieceRequest request;
    request.set_filename(kFile);
    request.set_piecenumber(i);
    c->reader = raw.GetPiece(&c->call, request);
    silent.push_back(std::move(c));
  }
  for (int i = 0; i < 2000 && Pool().Free() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(Pool().Free(), 0);  // both silent callers hold a slot

  Reply served = PieceOnceFree([&] { return Piece(kFile, 2, kFile); });
  EXPECT_EQ(served.code, grpc::StatusCode::OK) << served.message;
  EXPECT_EQ(served.chunks.size(), 2u);
  for (auto& c : silent) {  // their calls were ended by the server, not completed
    grpc::ByteBuffer message;
    size_t got = 0;
    while (c->reader->Read(&message)) got += message.Length();
    EXPECT_EQ(c->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_LT(got, size_t(pieces::kPieceSize));
  }
  EXPECT_EQ(Pool().Free(), 2);
}

// A caller that goes away mid-piece fails the server's next send; the slot goes back at once.
TEST_F(FileProviderTest, ASendThatFailsMidStreamReturnsItsSlot) {
  Start(1);
  grpc::ClientContext call;
  access_contracts::BoundCall(call);
  call.AddMetadata("user-auth", Token(kFile));
  pb::GetPieceRequest request;
  request.set_filename(kFile);
  auto reader = stub_->GetPiece(&call, request);
  pb::GetPieceResponse message;
  ASSERT_TRUE(reader->Read(&message));
  call.TryCancel();
  while (reader->Read(&message)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);

  Reply next = PieceOnceFree([&] { return Piece(kFile, 0, kFile); });
  EXPECT_EQ(next.code, grpc::StatusCode::OK) << next.message;
  EXPECT_EQ(Pool().Free(), 1);
}

TEST_F(FileProviderTest, APoolOfZeroServesNothing) {
  Start(-1);
  EXPECT_EQ(Piece(kFile, 0, kFile).message, "maximum workers reached (-1)");
  EXPECT_EQ(Meta(kFile, kFile).code, grpc::StatusCode::OK);
  const auto lines = sink_->Lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "maximum peers to serve is -1: serving no pieces"),
      lines.end());
}

}  // namespace
}  // namespace p2p::common::handler
