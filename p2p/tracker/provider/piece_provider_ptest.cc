// The tracker inside ferrant as a piece server: blobs held by depotry-sim, read through ferrant's
// blob store and the piece cache, served by ProviderResource on the main listener under
// download tokens from depotry-sim.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "commons/crypto/primitives.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/protocols/file_provider.grpc.pb.h"
#include "standins/testing/tracker_process_test.h"

namespace p2p::tracker::provider {
namespace {

namespace pb = com::tarvos::p2p::v1::client;
using p2p::common::pieces::kPieceSize;
using standins::testing::TrackerNode;
using standins::testing::TrackerNodeOptions;

constexpr char kBlobPath[] = "libs/app/blob.bin";

std::string ProviderBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 7;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string CrcOf(std::string_view bytes) {
  auto b = p2p::common::pieces::Crc32Bytes(p2p::common::pieces::CalcCrc32(bytes));
  return std::string(b.begin(), b.end());
}

struct PieceReply {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::vector<std::string> chunks;
  std::string Joined() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

class PieceProviderProcessTest : public standins::testing::TrackerProcessTest {
 protected:
  TrackerNode* StartServingNode(std::string trackerYaml = "") {
    TrackerNode* node = StartReadyNode({.tracker_yaml = std::move(trackerYaml)});
    if (node == nullptr) return nullptr;
    auto up = node->WaitForTrackerLog("Tracker is up and running");
    EXPECT_TRUE(up) << node->TrackerLog();
    return up ? node : nullptr;
  }

  // A download token for the path from depotry-sim.
  std::string Token(const std::string& path) {
    auto reply = standins::testing::Fetch(
        {.method = "POST",
         .url = fixture_->depotry().Url("/api/security/token/path"),
         .headers = {{"Authorization", fixture_->depotry().Bearer()},
                     {"Content-Type", "application/json"}},
         .body = nlohmann::json{{"path", path}, {"expiresIn", 3600}}.dump()});
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : reply.error().message());
    if (!reply || reply->status != 200) return "";
    return nlohmann::json::parse(reply->body)["token"].get<std::string>();
  }

  std::unique_ptr<pb::ProviderResource::Stub> Stub(uint16_t port) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    return pb::ProviderResource::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  }

  static void Bound(grpc::ClientContext& call, const std::string& token) {
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    call.AddMetadata("user-auth", token);
  }

  std::pair<grpc::Status, pb::GetMetaInfoResponse> Meta(pb::ProviderResource::Stub& stub,
                                                        const std::string& name,
                                                        const std::string& token) {
    grpc::ClientContext call;
    Bound(call, token);
    pb::GetMetaInfoRequest request;
    request.set_filename(name);
    pb::GetMetaInfoResponse reply;
    grpc::Status st = stub.GetMetaInfo(&call, request, &reply);
    return {st, reply};
  }

  // `started` (when given) is set once the first sub-piece arrived.
  PieceReply Piece(pb::ProviderResource::Stub& stub, const std::string& name, int number,
                   const std::string& token, std::promise<void>* started = nullptr) {
    grpc::ClientContext call;
    Bound(call, token);
    pb::GetPieceRequest request;
    request.set_filename(name);
    request.set_piecenumber(number);
    auto reader = stub.GetPiece(&call, request);
    PieceReply r;
    pb::GetPieceResponse message;
    while (reader->Read(&message)) {
      if (started != nullptr && r.chunks.empty()) started->set_value();
      r.chunks.push_back(message.data());
    }
    grpc::Status st = reader->Finish();
    r.code = st.error_code();
    r.message = st.error_message();
    return r;
  }

  uint64_t Count(std::string_view route) {
    auto n = fixture_->depotry().RouteCount(route);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : 0;
  }
};

TEST_F(PieceProviderProcessTest, ServesMetadataAndPiecesOfADepotryBlobFromTheCache) {
  TrackerNode* node = StartServingNode();
  ASSERT_NE(node, nullptr);
  const std::string content = ProviderBytes(4 * kPieceSize + 123457);
  auto sha = fixture_->depotry().PutBlob(kBlobPath, content);
  ASSERT_TRUE(sha) << sha.error().message();
  const std::string token = Token(kBlobPath);
  auto stub = Stub(node->port());

  auto [st, meta] = Meta(*stub, kBlobPath, token);
  ASSERT_TRUE(st.ok()) << st.error_message() << node->TrackerLog();
  EXPECT_EQ(meta.checksum(),
            *commons::crypto::primitives::HexDecode(commons::crypto::primitives::Sha256Hex(content)));
  ASSERT_EQ(meta.pieces_size(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(meta.pieces(i).pos(), i);
    EXPECT_EQ(meta.pieces(i).checksum(),
              CrcOf(std::string_view(content).substr(i * kPieceSize, kPieceSize)))
        << i;
  }

  PieceReply middle = Piece(*stub, kBlobPath, 2, token);
  ASSERT_EQ(middle.code, grpc::StatusCode::OK) << middle.message;
  ASSERT_EQ(middle.chunks.size(), 4u);
  for (const auto& chunk : middle.chunks) EXPECT_EQ(chunk.size(), 524288u);
  EXPECT_EQ(CrcOf(middle.Joined()), meta.pieces(2).checksum());

  // The information's pass filled the memory cache: the pieces cost Depotry nothing more.
  const uint64_t storage = Count("storage"), file = Count("file"), parts = Count("parts");
  for (int i = 0; i < 5; ++i) {
    PieceReply piece = Piece(*stub, kBlobPath, i, token);
    ASSERT_EQ(piece.code, grpc::StatusCode::OK) << piece.message;
    EXPECT_EQ(piece.Joined(), content.substr(i * kPieceSize, kPieceSize)) << i;
  }
  EXPECT_EQ(Count("storage"), storage);
  EXPECT_EQ(Count("file"), file);
  EXPECT_EQ(Count("parts"), parts);
  EXPECT_EQ(storage, 1u);
  EXPECT_EQ(file, 1u);
  EXPECT_EQ(parts, 0u);

  // A token for another path.
  const std::string other = Token("libs/app/other.bin");
  auto [refused, none] = Meta(*stub, kBlobPath, other);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
  const std::string mismatch =
      std::string("can't calculate metadata for ") + kBlobPath + ", Authentication failed";
  EXPECT_EQ(refused.error_message().substr(0, mismatch.size()), mismatch);
  PieceReply refusedPiece = Piece(*stub, kBlobPath, 0, other);
  EXPECT_EQ(refusedPiece.code, grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refusedPiece.message, mismatch);
  EXPECT_TRUE(refusedPiece.chunks.empty());

  // The loopback listener serves pieces as the main one does; the plain one only the root
  // certificate.
  auto loopback = Stub(node->internal_port());
  EXPECT_EQ(Piece(*loopback, kBlobPath, 4, token).Joined(), content.substr(4 * kPieceSize));
  auto plain = Stub(node->insecure_port());
  auto [unimplemented, nothing] = Meta(*plain, kBlobPath, token);
  EXPECT_EQ(unimplemented.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(Piece(*plain, kBlobPath, 0, token).code, grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(PieceProviderProcessTest, AThirdTransferBeyondTheServingPoolIsRefused) {
  // 512 KB/s for the whole tracker: two 2 MiB pieces keep the pool busy for seconds.
  TrackerNode* node = StartServingNode("maximumPeersToServe: 2\nuploadRateLimitKb: 512\n");
  ASSERT_NE(node, nullptr);
  const std::string content = ProviderBytes(3 * kPieceSize);
  ASSERT_TRUE(fixture_->depotry().PutBlob(kBlobPath, content));
  const std::string token = Token(kBlobPath);
  auto stub = Stub(node->port());
  ASSERT_TRUE(Meta(*stub, kBlobPath, token).first.ok());

  std::promise<void> firstStarted, secondStarted;
  auto first = std::async(std::launch::async,
                          [&] { return Piece(*stub, kBlobPath, 0, token, &firstStarted); });
  auto second = std::async(std::launch::async,
                           [&] { return Piece(*stub, kBlobPath, 1, token, &secondStarted); });
  ASSERT_EQ(firstStarted.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(secondStarted.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  PieceReply third = Piece(*stub, kBlobPath, 2, token);
  EXPECT_EQ(third.code, grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(third.message, "maximum workers reached (2)");
  PieceReply a = first.get(), b = second.get();
  EXPECT_EQ(a.code, grpc::StatusCode::OK) << a.message;
  EXPECT_EQ(b.code, grpc::StatusCode::OK) << b.message;
  EXPECT_EQ(a.Joined(), content.substr(0, kPieceSize));
  EXPECT_EQ(b.Joined(), content.substr(kPieceSize, kPieceSize));
}

}  // namespace
}  // namespace p2p::tracker::provider
