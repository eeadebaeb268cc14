// The peer network's generated stubs and service bases over a real connection on the loopback
// interface, with the message-size limit and the error mapping at both ends.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "access/contracts/testing/loopback_server.h"
#include "commons/base/format.h"
#include "p2p/common/protocols/file_provider.grpc.pb.h"
#include "p2p/common/protocols/peer_tracking_client.h"
#include "p2p/common/rpc/message_size.h"
#include "p2p/common/rpc/status.h"

namespace p2p::common::rpc {
namespace {

namespace client = com::tarvos::p2p::v1::client;
namespace tracker = com::tarvos::p2p::v1::tracker;
using access_contracts::BoundCall;
using access_contracts::LoopbackServer;

constexpr int kMiB = 1048576;

// Answers PeerAvailable with a bitfield of `peer_config_revision` bytes.
class SizedTracker final : public tracker::PeerTrackingResource::Service {
 public:
  grpc::Status PeerAvailable(grpc::ServerContext*, const tracker::PeerAvailableRequest* request,
                             tracker::PeerAvailableResponse* reply) override {
    reply->add_peers_availability()->add_files()->set_bitfield(
        std::string(request->peer_config_revision(), '\xff'));
    return grpc::Status::OK;
  }
};

TEST(LoopbackTest, MessageSizeLimitAppliesToBothEndsAndBothDirections) {
  struct Case {
    const char* name;
    std::optional<int64_t> server_mb;  // none: gRPC's defaults
    std::optional<int64_t> channel_mb;
    int request_bytes;
    int reply_bytes;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"large reply within the limit", 2000, 2000, 0, 10 * kMiB, grpc::StatusCode::OK},
      {"large reply with the defaults", {}, {}, 0, 10 * kMiB, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"large request within the limit", 2000, 2000, 10 * kMiB, 0, grpc::StatusCode::OK},
      {"large request to a server with the defaults",
       {},
       2000,
       10 * kMiB,
       0,
       grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"reply over the server's send limit", 1, 2000, 0, 2 * kMiB,
       grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"request over the channel's send limit", 2000, 1, 2 * kMiB, 0,
       grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"a limit past the largest int is the largest int", 4096, 4096, 10 * kMiB, 10 * kMiB,
       grpc::StatusCode::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SizedTracker service;
    auto server = LoopbackServer::Start([&](grpc::ServerBuilder& builder) {
      builder.RegisterService(&service);
      if (c.server_mb) ApplyMessageSizeLimit(builder, *c.server_mb);
    });
    ASSERT_NE(server, nullptr);
    grpc::ChannelArguments args;
    if (c.channel_mb) ApplyMessageSizeLimit(args, *c.channel_mb);
    const protocols::PeerTrackerClientFactory factory = protocols::NewPeerTrackingResourceClient;
    std::unique_ptr<protocols::PeerTrackingClient> stub = factory(server->NewChannel(args));

    tracker::PeerAvailableRequest request;
    request.set_peer_config_revision(c.reply_bytes);
    request.add_children_peers_availability()->add_files()->set_bitfield(
        std::string(c.request_bytes, '\x01'));
    tracker::PeerAvailableResponse reply;
    grpc::ClientContext context;
    BoundCall(context);
    const grpc::Status status = stub->PeerAvailable(&context, request, &reply);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    if (status.ok()) {
      ASSERT_EQ(reply.peers_availability_size(), 1);
      EXPECT_EQ(reply.peers_availability(0).files(0).bitfield().size(), size_t(c.reply_bytes));
    }
  }
}

// A component's kind whose code is NOT_FOUND: the caller must still see UNKNOWN.
inline const commons::ErrorKind kPieceMissing{"piece missing", commons::Code::kNotFound};
const char kPlainText[] = "piece 7 of \"repo/a b.bin\": 100% gone\nsecond line, ümlaut";

// Answers GetPiece by file name: "three" streams three sub-pieces, "plain" fails with a
// component's error, "busy" with a full serving pool.
class PieceProvider final : public client::ProviderResource::Service {
 public:
  grpc::Status GetPiece(grpc::ServerContext*, const client::GetPieceRequest* request,
                        grpc::ServerWriter<client::GetPieceResponse>* writer) override {
    if (request->filename() == "plain") {
      return ToGrpcStatus(commons::Error(kPieceMissing, kPlainText));
    }
    if (request->filename() == "busy") {
      return ToGrpcStatus(
          commons::Errorf(commons::kinds::kResourceExhausted, "maximum workers reached (%d)", 4));
    }
    for (const char* data : {"sub-piece 1", "sub-piece 2", "sub-piece 3"}) {
      client::GetPieceResponse message;
      message.set_data(data);
      writer->Write(message);
    }
    return ToGrpcStatus(commons::Status{});
  }
};

TEST(LoopbackTest, PieceStreamEndsWithTheHandlersStatus) {
  PieceProvider service;
  auto server = LoopbackServer::Start([&](grpc::ServerBuilder& builder) {
    builder.RegisterService(&service);
    ApplyMessageSizeLimit(builder, 2000);
  });
  ASSERT_NE(server, nullptr);
  grpc::ChannelArguments args;
  ApplyMessageSizeLimit(args, 2000);
  auto stub = client::ProviderResource::NewStub(server->NewChannel(args));

  struct Case {
    const char* filename;
    std::vector<std::string> data;
    grpc::StatusCode code;
    const commons::ErrorKind* kind;  // of the error FromGrpcStatus gives; null for success
    std::string message;
  };
  const Case cases[] = {
      {"three", {"sub-piece 1", "sub-piece 2", "sub-piece 3"}, grpc::StatusCode::OK, nullptr, ""},
      {"plain", {}, grpc::StatusCode::UNKNOWN, &commons::kinds::kUnknown, kPlainText},
      {"busy",
       {},
       grpc::StatusCode::RESOURCE_EXHAUSTED,
       &commons::kinds::kResourceExhausted,
       "maximum workers reached (4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    client::GetPieceRequest request;
    request.set_filename(c.filename);
    request.set_piecenumber(7);
    grpc::ClientContext context;
    BoundCall(context);
    auto reader = stub->GetPiece(&context, request);
    std::vector<std::string> data;
    for (client::GetPieceResponse message; reader->Read(&message);) data.push_back(message.data());
    const grpc::Status status = reader->Finish();

    EXPECT_EQ(data, c.data);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    const commons::Status result = FromGrpcStatus(status);
    if (c.kind == nullptr) {
      EXPECT_TRUE(result.has_value());
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(&result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

}  // namespace
}  // namespace p2p::common::rpc
