// depotry-sim's HTTP handling: the journal of raw requests, keep-alive, target decoding and
// checks, absolute-form targets, and exact connection counts.
#include <gtest/gtest.h>

#include "standins/depotry/depotry_sim_testutil.h"

namespace standins::testing::depotry_sim {
namespace {

TEST_F(DepotrySimTest, JournalKeepsRawTargetHeadersBodyAndClientPort) {
  HeaderList headers = sim_->AuthHeaders();
  headers.emplace_back("X-Trace", "abc");
  auto first = Call("GET", "//api//system/service_id?x=1", "", headers);
  EXPECT_EQ(first.status, 200);  // slashes collapse for routing
  const std::string body = R"({"internalBaseUrl":"http://127.0.0.1:8048"})";
  auto second = Call("POST", "/api/ferrant/register", body);

  auto journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["method"], "GET");
  EXPECT_EQ(journal[0]["target"], "//api//system/service_id?x=1");
  EXPECT_EQ(journal[0]["route"], "service_id");
  EXPECT_EQ(JournalHeader(journal[0], "x-trace"), "abc");
  EXPECT_EQ(JournalHeader(journal[0], "Authorization"), sim_->Bearer());
  EXPECT_EQ(journal[0]["client_port"], first.local_port);
  EXPECT_EQ(journal[0]["body_length"], 0);
  EXPECT_EQ(journal[0]["body_sha256"], Sha256Of(""));

  EXPECT_EQ(journal[1]["client_port"], second.local_port);
  EXPECT_NE(first.local_port, second.local_port);
  EXPECT_EQ(journal[1]["body_length"], body.size());
  EXPECT_EQ(journal[1]["body_sha256"], Sha256Of(body));
  EXPECT_EQ(journal[1]["body"], body);
  EXPECT_EQ(journal[1]["status"], 200);
}

TEST_F(DepotrySimTest, KeepAliveServesRequestsOneAfterAnother) {
  const std::string request =
      "GET /api/system/service_id HTTP/1.1\r\nHost: sim\r\nAuthorization: " + sim_->Bearer() +
      "\r\n\r\n";
  auto conn = RawConnection::Connect(sim_->port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(request + request));
  conn->CloseWrite();
  auto bytes = conn->ReadUntilClose(std::chrono::seconds(20));
  ASSERT_TRUE(bytes) << bytes.error().message();
  size_t replies = 0;
  for (size_t pos = 0; (pos = bytes->find("HTTP/1.1 200", pos)) != std::string::npos; ++pos)
    ++replies;
  EXPECT_EQ(replies, 2u);
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["client_port"], conn->local_port());
  EXPECT_EQ(journal[1]["client_port"], conn->local_port());
}

TEST_F(DepotrySimTest, TargetsArePercentDecodedOnceAndChecked) {
  Put("repo/dir/a%20b%23c%25.jar", "one");
  Put("r/x%2541", "two");
  auto index = sim_->Index();
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, (json{{"repo/dir/a b#c%.jar", Sha256Of("one")}, {"r/x%41", Sha256Of("two")}}));
  EXPECT_EQ(Call("GET", "/api/storage/repo/dir/a%20b%23c%25.jar").status, 200);
  EXPECT_EQ(Call("GET", "/api/storage/repo//dir/a%20b%23c%25.jar").status, 200);
  ASSERT_TRUE(sim_->Reset());

  const std::vector<std::string> bad = {
      "/repo/../x", "/repo/./x", "/repo/%2e%2e/x", "/a/%zz", "/a/%00b", "/a/%0Ab", "/libs/a/", "/",
  };
  for (const auto& target : bad) {
    auto raw = SendRaw(sim_->port(), "PUT " + target + " HTTP/1.1\r\nHost: sim\r\nAuthorization: " +
                                         sim_->Bearer() + "\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(ParseRaw(*raw).status, 400) << target;
  }
  auto journal = Journal();
  ASSERT_EQ(journal.size(), bad.size());
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(journal[i]["target"], bad[i]);
  index = sim_->Index();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 2u);
}

TEST_F(DepotrySimTest, AbsoluteFormTargetMakesTheSimAProxy) {
  auto reply = Fetch({.url = "http://depotry.invalid/api/system/service_id",
                      .headers = sim_->AuthHeaders(),
                      .proxy = "http://u:p@127.0.0.1:" + std::to_string(sim_->port())});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "tvdep@sim-node");

  auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["target"], "http://depotry.invalid/api/system/service_id");
  EXPECT_EQ(journal[0]["absolute_form"], true);
  EXPECT_EQ(JournalHeader(journal[0], "Proxy-Authorization"), "Basic dTpw");
}

TEST_F(DepotrySimTest, ConnectionCountsAreExact) {
  // Requests whose bodies stop half-way keep their connections busy until the test goes on.
  const int kConnections = 3;
  std::vector<RawConnection> conns;
  for (int i = 0; i < kConnections; ++i) {
    auto c = RawConnection::Connect(sim_->port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("PUT /libs/slow/" + std::to_string(i) +
                        " HTTP/1.1\r\nHost: sim\r\nAuthorization: " + sim_->Bearer() +
                        "\r\nContent-Length: 10\r\n\r\n12345"));
    conns.push_back(std::move(*c));
  }
  ASSERT_TRUE(WaitForCounter(*sim_, "busy_connections", kConnections));
  for (auto& c : conns) {
    ASSERT_TRUE(c.Send("67890"));
    c.CloseWrite();
    auto reply = c.ReadUntilClose(std::chrono::seconds(20));
    ASSERT_TRUE(reply);
    EXPECT_EQ(ParseRaw(*reply).status, 201);
  }
  conns.clear();
  ASSERT_TRUE(WaitForCounter(*sim_, "open_connections", 0));
  auto counters = sim_->Counters();
  ASSERT_TRUE(counters);
  EXPECT_EQ((*counters)["max_busy_connections"], kConnections);
  EXPECT_EQ((*counters)["max_open_connections"], kConnections);
  EXPECT_EQ((*counters)["routes"]["upload"], kConnections);

  // A client that closes each connection before it opens the next never holds two, however late
  // the sim's threads notice the closes.
  ASSERT_TRUE(sim_->Reset());
  for (int i = 0; i < 20; ++i) Call("GET", "/api/system/service_id");
  counters = sim_->Counters();
  ASSERT_TRUE(counters);
  EXPECT_EQ((*counters)["max_open_connections"], 1);
  EXPECT_EQ((*counters)["max_busy_connections"], 1);
}

}  // namespace
}  // namespace standins::testing::depotry_sim
