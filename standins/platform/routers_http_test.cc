// The node routers' HTTP side: routing by rules and by X-Tarvos-Route-To, hop-by-hop headers,
// targets that break off, chunked and very large bodies, and the Depotry prefix.
#include <gtest/gtest.h>

#include "standins/platform/routers_testutil.h"

namespace standins::testing::routers {
namespace {

TEST_F(RoutersTest, HttpRequestsGoWhereTheRulesAndTheRouteToHeaderSay) {
  struct Case {
    std::string name;
    std::string target;
    HeaderList headers;
    long status;
    std::string backend;  // whose view the reply is, when one answered
    std::string seen_target;
  };
  const Case cases[] = {
      {"own node", "/ferrant/api/v1/ping?a=1", {}, 200, "n1", "/api/v1/ping?a=1"},
      {"named node",
       "/ferrant/api/v1/ping?a=1",
       {{"X-Tarvos-Route-To", "n2"}},
       200,
       "n2",
       "/api/v1/ping?a=1"},
      {"header in any case", "/ferrant/x", {{"x-tarvos-route-to", "n2"}}, 200, "n2", "/x"},
      {"raw path, never decoded", "/ferrant/a%2Fb%20c?q=%41", {}, 200, "n1", "/a%2Fb%20c?q=%41"},
      {"the target's own 5xx", "/ferrant/status/503", {}, 503, "", ""},
      {"unknown node", "/ferrant/x", {{"X-Tarvos-Route-To", "nx"}}, 503, "", ""},
      {"named node without a rule", "/other", {{"X-Tarvos-Route-To", "n2"}}, 503, "", ""},
      {"no rule", "/other", {}, 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Fetch({.url = Url("n1", c.target), .headers = c.headers});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (!c.backend.empty()) {
      auto seen = Seen(*reply);
      EXPECT_EQ(seen["backend"], c.backend);
      EXPECT_EQ(seen["target"], c.seen_target);
    }
  }
  auto own = Fetch({.url = Url("n1", "/ferrant/status/503")});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->body, "backend 503");

  // A target that is down.
  http_["n2"]->Stop();
  auto down = Fetch({.url = Url("n1", "/ferrant/x"), .headers = {{"X-Tarvos-Route-To", "n2"}}});
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(down->status, 502) << down->body;

  // The journal has every forward, with where it went.
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  std::vector<std::tuple<std::string, std::string, int>> forwards;
  for (const auto& e : *journal) {
    if (e["surface"] != "http-forward") continue;
    EXPECT_EQ(e["node"], "n1");
    forwards.emplace_back(e["route_to"], e["upstream"], e["status"]);
  }
  ASSERT_EQ(forwards.size(), std::size(cases) + 2);
  EXPECT_EQ(forwards[1], std::make_tuple(std::string("n2"),
                                         commons::Sprintf("127.0.0.1:%d/api/v1/ping?a=1",
                                                          static_cast<int>(http_["n2"]->port())),
                                         200));
  EXPECT_EQ(std::get<1>(forwards[5]), "");
  EXPECT_EQ(std::get<2>(forwards.back()), 502);
  auto counters = sim_->Counters();
  ASSERT_TRUE(counters);
  // Five cases, the second 503 and the 502 reached a target.
  EXPECT_EQ((*counters)["routers"]["n1"]["forwarded_requests"], 7);
}

TEST_F(RoutersTest, HopByHopHeadersEndAtTheRouterAndKeepAliveHolds) {
  auto conn = RawConn::Dial(Port("n1"));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(
      (*conn)->Send("POST /ferrant/echo?q=1 HTTP/1.1\r\n"
                    "Host: router\r\n"
                    "Connection: keep-alive, X-Hop\r\n"
                    "X-Hop: secret\r\n"
                    "Keep-Alive: timeout=5\r\n"
                    "Proxy-Authorization: Basic abc\r\n"
                    "TE: trailers\r\n"
                    "Upgrade: h2c\r\n"
                    "X-End: kept\r\n"
                    "Authorization: Bearer t\r\n"
                    "X-Forwarded-For: 10.0.0.1\r\n"
                    "Content-Length: 5\r\n"
                    "\r\n"
                    "hello"));
  auto reply = (*conn)->ReadReply();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("X-Reply-End"), "kept");
  EXPECT_EQ(reply->Header("Keep-Alive"), "");
  auto seen = json::parse(reply->body);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["target"], "/echo?q=1");
  EXPECT_EQ(seen["body_length"], 5);
  const json& h = seen["headers"];
  EXPECT_EQ(h["X-End"], json({"kept"}));
  EXPECT_EQ(h["Authorization"], json({"Bearer t"}));
  EXPECT_EQ(h["X-Forwarded-For"], json({"10.0.0.1, 127.0.0.1"}));
  EXPECT_EQ(h["Content-Length"], json({"5"}));
  EXPECT_EQ(h["Host"],
            json({commons::Sprintf("127.0.0.1:%d", static_cast<int>(http_["n1"]->port()))}));
  for (const char* gone :
       {"X-Hop", "Keep-Alive", "Proxy-Authorization", "Te", "Upgrade", "Transfer-Encoding"}) {
    EXPECT_FALSE(h.contains(gone)) << gone;
  }

  // The same connection again: a chunked body after "Expect: 100-continue".
  ASSERT_TRUE(
      (*conn)->Send("PUT /ferrant/upload HTTP/1.1\r\nHost: router\r\nTransfer-Encoding: chunked\r\n"
                    "Expect: 100-continue\r\n\r\n"));
  auto cont = (*conn)->ReadHead();
  ASSERT_TRUE(cont) << cont.error().message();
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE((*conn)->Send("3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  reply = (*conn)->ReadReply();
  ASSERT_TRUE(reply) << reply.error().message();
  seen = json::parse(reply->body);
  EXPECT_EQ(seen["body_length"], 5);
  EXPECT_EQ(seen["headers"]["Transfer-Encoding"], json({"chunked"}));
  EXPECT_FALSE(seen["headers"].contains("Expect"));
}

TEST_F(RoutersTest, ATargetThatBreaksOffIsNeverPassedOffAsWhole) {
  BrokenBackend broken;
  reg::RegisterServiceRequest r;
  r.set_service_id("tvmove@n3");
  r.set_node_id("n3");
  auto* endpoint = r.add_endpoints();
  endpoint->set_port(broken.port());
  endpoint->set_protocol(reg::HTTP1);
  endpoint->add_paths()->set_match("/broken/.*");
  ASSERT_TRUE(Register(Port("n1"), r).ok());

  struct Case {
    std::string name;
    std::string script;
    int status;               // what the caller's head says
    std::string body_before;  // what arrives before the reply is cut off
  };
  const Case cases[] = {
      {"before the status line", "", 502, ""},
      {"inside the status line", "HTTP/1.1 20", 502, ""},
      {"inside a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       200, "abc"},
      {"inside a body of known length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200,
       "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broken.Script(c.script);
    auto conn = RawConn::Dial(Port("n1"));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        (*conn)->Send("GET /broken/x HTTP/1.1\r\nHost: router\r\nX-Tarvos-Route-To: n3\r\n\r\n"));
    if (c.status == 502) {
      auto reply = (*conn)->ReadReply();
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->status, 502);
      continue;
    }
    auto head = (*conn)->ReadHead();
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->status, c.status);
    // Whatever the framing, the caller must see the reply end before it is complete.
    auto rest = (*conn)->ReadToEnd();
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_NE(rest->find(c.body_before), std::string::npos) << *rest;
    EXPECT_EQ(rest->find("0\r\n\r\n"), std::string::npos) << *rest;
    EXPECT_LT(rest->size(), head->Header("Content-Length").empty() ? 100u : 10u) << *rest;
  }
}

TEST_F(RoutersTest, AChunkedReplyPassesChunkByChunk) {
  auto conn = RawConn::Dial(Port("n1"));
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Send("GET /ferrant/stream/3 HTTP/1.1\r\nHost: router\r\n\r\n"));
  auto head = (*conn)->ReadHead();
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  // The backend sends each chunk only after the test has read the one before.
  for (int i = 0; i < 3; ++i) {
    http_["n1"]->Release();
    auto chunk = (*conn)->ReadChunk();
    ASSERT_TRUE(chunk) << chunk.error().message();
    EXPECT_EQ(*chunk, commons::Sprintf("chunk %d\n", i));
  }
  auto end = (*conn)->ReadChunk();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, "");
}

TEST_F(RoutersTest, GigabyteBodiesStreamBothWaysInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine, so peak memory says nothing there.
  GTEST_SKIP() << "peak memory is not measured under AddressSanitizer";
#endif
  constexpr uint64_t kSize = 1ull << 30;
  constexpr size_t kPiece = 64 * 1024;
  const pid_t pid = sim_->pid();
  // Warm up: the first forward sets up what every later one shares.
  ASSERT_TRUE(Fetch({.url = Url("n1", "/ferrant/warm")}));
  const int64_t before_kb = ProcStatus(pid, "VmHWM");
  ASSERT_GT(before_kb, 0);

  auto up = RawConn::Dial(Port("n1"));
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->Send(
      "PUT /ferrant/big HTTP/1.1\r\nHost: router\r\nTransfer-Encoding: chunked\r\n\r\n"));
  Sha256 sent;
  std::vector<char> buf(kPiece);
  const std::string size_line = commons::Sprintf("%x\r\n", kPiece);
  for (uint64_t offset = 0; offset < kSize; offset += kPiece) {
    Fill(buf, offset);
    std::string_view piece(buf.data(), buf.size());
    sent.Update(piece);
    ASSERT_TRUE((*up)->Send(size_line));
    ASSERT_TRUE((*up)->Send(piece));
    ASSERT_TRUE((*up)->Send("\r\n"));
  }
  ASSERT_TRUE((*up)->Send("0\r\n\r\n"));
  auto put = (*up)->ReadReply();
  ASSERT_TRUE(put) << put.error().message();
  auto seen = json::parse(put->body);
  EXPECT_EQ(seen["body_length"], kSize);
  EXPECT_EQ(seen["body_sha256"], sent.HexSum());

  auto down = RawConn::Dial(Port("n1"));
  ASSERT_TRUE(down);
  ASSERT_TRUE((*down)->Send(commons::Sprintf(
      "GET /ferrant/bytes/%d HTTP/1.1\r\nHost: router\r\n\r\n", static_cast<int64_t>(kSize))));
  auto head = (*down)->ReadHead();
  ASSERT_TRUE(head) << head.error().message();
  ASSERT_EQ(head->status, 200);
  Sha256 got, expected;
  uint64_t received = 0;
  while (true) {
    auto chunk = (*down)->ReadChunk();
    ASSERT_TRUE(chunk) << chunk.error().message();
    if (chunk->empty()) break;
    got.Update(*chunk);
    received += chunk->size();
  }
  for (uint64_t offset = 0; offset < kSize; offset += kPiece) {
    Fill(buf, offset);
    expected.Update(std::string_view(buf.data(), buf.size()));
  }
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(got.HexSum(), expected.HexSum());

  const int64_t after_kb = ProcStatus(pid, "VmHWM");
  EXPECT_LT(after_kb - before_kb, 64 * 1024)
      << "peak resident memory grew by " << after_kb - before_kb << " KiB";
}

TEST_F(RoutersTest, TheDepotryPrefixGoesToTheConfiguredDepotry) {
  auto depotry = DepotrySim::Start();
  ASSERT_TRUE(depotry) << depotry.error().message();
  // Without --depotry: nowhere to go.
  auto none = Fetch(
      {.url = Url("n1", "/depotry/api/system/service_id"), .headers = (*depotry)->AuthHeaders()});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 503);

  StartSim({"--depotry", (*depotry)->base_url()});
  auto id = Fetch(
      {.url = Url("n1", "/depotry/api/system/service_id"), .headers = (*depotry)->AuthHeaders()});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->status, 200) << id->body;
  EXPECT_EQ(id->body, "tvdep@sim-node");
  // Depotry's own refusal passes as it is.
  auto refused = Fetch({.url = Url("n2", "/depotry/api/system/service_id")});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

}  // namespace
}  // namespace standins::testing::routers
