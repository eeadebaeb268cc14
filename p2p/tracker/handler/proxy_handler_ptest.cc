// The request relay through a tracker node's main listener to depotry-sim: Depotry's answer
// whole, the target confined to Depotry, the framing headers dropped, a dead Depotry a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "p2p/common/protocols/proxy.grpc.pb.h"
#include "standins/testing/tracker_process_test.h"

namespace p2p::tracker::handler {
namespace {

namespace common_pb = com::tarvos::p2p::v1::common;
using standins::testing::TrackerNode;

struct Relayed {
  grpc::Status status;
  common_pb::ProxyResponse reply;
};

class ProxyHandlerProcessTest : public standins::testing::TrackerProcessTest {
 protected:
  static Relayed Relay(const TrackerNode& node, const common_pb::ProxyRequest& request) {
    auto stub = common_pb::Resource::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(node.port()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    Relayed out;
    out.status = stub->Proxy(&call, request, &out.reply);
    return out;
  }

  static common_pb::ProxyRequest Request(const std::string& method, const std::string& uri) {
    common_pb::ProxyRequest request;
    request.set_method(method);
    request.set_uri(uri);
    return request;
  }

  static void AddHeader(common_pb::ProxyRequest& request, const std::string& key,
                        const std::string& value) {
    auto* header = request.add_headers();
    header->set_key(key);
    header->add_value(value);
  }

  // Depotry's journal without ferrant's own registration, which its start-up sends on a task of
  // its own and so may reach Depotry after the journal was reset.
  nlohmann::json Journal() {
    auto journal = fixture_->depotry().Journal();
    EXPECT_TRUE(journal) << journal.error().message();
    nlohmann::json relayed = nlohmann::json::array();
    if (!journal) return relayed;
    for (const auto& entry : *journal) {
      if (entry.value("route", "") != "register") relayed.push_back(entry);
    }
    return relayed;
  }
};

TEST_F(ProxyHandlerProcessTest, RelaysDepotrysAnswerWhateverItsStatus) {
  TrackerNode* node = StartReadyNode();
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(fixture_->depotry().Reset());
  ASSERT_TRUE(fixture_->depotry().AddFault(
      {{"method", "GET"}, {"path", "/api/missing"}, {"status", 404}, {"body", "no such thing"}}));

  Relayed relayed = Relay(*node, Request("GET", "/api/missing?x=1"));
  ASSERT_TRUE(relayed.status.ok()) << relayed.status.error_message();
  EXPECT_EQ(relayed.reply.statuscode(), 404);
  EXPECT_EQ(relayed.reply.payload(), "no such thing");
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u) << journal.dump();
  EXPECT_EQ(journal[0]["target"], "/api/missing?x=1");
}

TEST_F(ProxyHandlerProcessTest, KeepsTheRequestOnDepotryWithoutFramingHeaders) {
  TrackerNode* node = StartReadyNode();
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(fixture_->depotry().Reset());

  for (const char* uri : {"api/system/service_id", "http://evil.example/x", ""}) {
    Relayed refused = Relay(*node, Request("GET", uri));
    EXPECT_FALSE(refused.status.ok()) << uri;
  }
  EXPECT_TRUE(Journal().empty()) << Journal().dump();

  common_pb::ProxyRequest request = Request("POST", "/api/security/token/path");
  request.set_payload(R"({"path":"libs/a.bin","expiresIn":60})");
  AddHeader(request, "authorization", fixture_->depotry().Bearer());
  AddHeader(request, "Transfer-Encoding", "chunked");
  AddHeader(request, "Connection", "close, X-Hop");
  AddHeader(request, "X-Hop", "dropped");
  AddHeader(request, "Host", "evil.example");
  AddHeader(request, "Content-Type", "application/json");
  Relayed relayed = Relay(*node, request);
  ASSERT_TRUE(relayed.status.ok()) << relayed.status.error_message();
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u) << journal.dump();
  const auto& seen = journal[0];
  EXPECT_EQ(standins::testing::JournalHeader(seen, "Authorization"), fixture_->depotry().Bearer());
  EXPECT_EQ(standins::testing::JournalHeader(seen, "Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(standins::testing::JournalHeader(seen, "X-Hop"), std::nullopt);
  EXPECT_NE(standins::testing::JournalHeader(seen, "Connection"), "close, X-Hop");
  EXPECT_NE(standins::testing::JournalHeader(seen, "Host"), "evil.example");
  EXPECT_EQ(seen["body"], request.payload());
  EXPECT_EQ(relayed.reply.statuscode(), seen["status"].get<int>());
  for (const auto& header : relayed.reply.headers()) {
    EXPECT_NE(header.key(), "Transfer-Encoding");
    EXPECT_NE(header.key(), "Connection");
  }

  fixture_->depotry().process().Stop();
  Relayed dead = Relay(*node, Request("GET", "/api/system/service_id"));
  EXPECT_FALSE(dead.status.ok());
  EXPECT_NE(dead.status.error_message().find("executing request "), std::string::npos)
      << dead.status.error_message();
}

}  // namespace
}  // namespace p2p::tracker::handler
