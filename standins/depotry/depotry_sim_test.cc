// depotry-sim as a real process: the Depotry calls, the token check, target handling, the journal,
// the counters and the fault switches.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commons/crypto/primitives.h"
#include "standins/testing/depotry_sim.h"
#include "standins/testing/http_fetch.h"

namespace standins::testing {
namespace {

using nlohmann::json;

std::string Sha256Of(std::string_view data) { return commons::crypto::primitives::Sha256Hex(data); }

// Bytes that differ from offset to offset, so a misplaced range shows.
std::string Pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed | 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};

RawReply ParseRaw(const std::string& bytes) {
  RawReply r;
  auto end = bytes.find("\r\n\r\n");
  r.head = bytes.substr(0, end);
  if (end != std::string::npos) r.body = bytes.substr(end + 4);
  if (bytes.size() >= 12 && bytes.rfind("HTTP/1.", 0) == 0)
    r.status = std::stoi(bytes.substr(9, 3));
  return r;
}

// Polls the counters until a figure reaches the value; what it waits for is the sim's state, not
// a time.
bool WaitForCounter(const DepotrySim& sim, const std::string& key, int64_t value) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = sim.Counters();
    if (c && (*c)[key].get<int64_t>() == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class DepotrySimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = DepotrySim::Start({.program = DEPOTRY_SIM_PATH});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
  }

  // A request that must get a reply; a transport failure fails the test and gives status 0.
  FetchResponse Call(const std::string& method, const std::string& target, std::string body = "",
                     std::optional<HeaderList> headers = std::nullopt) {
    auto reply = Fetch({.method = method,
                        .url = sim_->Url(target),
                        .headers = headers ? *headers : sim_->AuthHeaders(),
                        .body = std::move(body)});
    if (!reply) {
      ADD_FAILURE() << method << " " << target << ": " << reply.error().message();
      return {};
    }
    return *reply;
  }

  std::string Put(const std::string& repo_path, const std::string& content) {
    auto sha = sim_->PutBlob(repo_path, content);
    EXPECT_TRUE(sha) << sha.error().message();
    return sha ? *sha : std::string();
  }

  json Journal() {
    auto j = sim_->Journal();
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : json::array();
  }

  std::unique_ptr<DepotrySim> sim_;
};

TEST_F(DepotrySimTest, StoredBlobIsServedByStorageFileAndParts) {
  // Over 1 MiB, so curl waits for "100 Continue" before it sends the body.
  const std::string content = Pattern(3 * 1024 * 1024 + 17, 7);
  const std::string sha = Sha256Of(content);
  const std::string size = std::to_string(content.size());

  auto put = Call("PUT", "/libs/a/b.bin", content);
  ASSERT_EQ(put.status, 201) << put.body;
  EXPECT_EQ(json::parse(put.body)["checksums"]["sha256"], sha);
  EXPECT_EQ(std::filesystem::file_size(sim_->process().data_dir() / sha), content.size());

  auto check_served = [&] {
    auto storage = Call("GET", "/api/storage/libs/a/b.bin");
    EXPECT_EQ(storage.status, 200);
    EXPECT_EQ(storage.body,
              R"({"size":")" + size + R"(","checksums":{"sha256":")" + sha + R"("}})");

    auto file = Call("GET", "/api/binary/services/file/" + sha);
    EXPECT_EQ(file.status, 200);
    EXPECT_TRUE(file.body == content) << "file body differs, " << file.body.size() << " bytes";

    const size_t n = content.size();
    auto parts = Call("POST", "/api/binary/services/parts/" + sha,
                      json{{"parts",
                            {{{"start", 1000}, {"end", 2000}},
                             {{"start", 0}, {"end", 10}},
                             {{"start", n - 5}, {"end", n + 100}}}}}
                          .dump());
    EXPECT_EQ(parts.status, 200);
    EXPECT_TRUE(parts.body ==
                content.substr(1000, 1000) + content.substr(0, 10) + content.substr(n - 5))
        << "parts body differs, " << parts.body.size() << " bytes";
  };
  check_served();

  auto journal = Journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal[0]["route"], "upload");
  EXPECT_EQ(journal[0]["body_length"], content.size());
  EXPECT_EQ(journal[0]["body_sha256"], sha);
  EXPECT_FALSE(journal[0].contains("body"));  // too long to keep

  // The index lives in the data folder: a restarted sim still knows the path.
  ASSERT_TRUE(sim_->process().Restart());
  check_served();
}

TEST_F(DepotrySimTest, FaultSwitch503TwiceThenServes) {
  const std::string sha = Put("libs/a/b.bin", "hello");
  ASSERT_TRUE(sim_->Reset());
  auto id = sim_->AddFault({{"method", "GET"},
                            {"path", "/api/binary/services/file/" + sha},
                            {"status", 503},
                            {"body", "busy"},
                            {"count", 2}});
  ASSERT_TRUE(id) << id.error().message();

  std::vector<long> statuses;
  for (int i = 0; i < 3; ++i)
    statuses.push_back(Call("GET", "/api/binary/services/file/" + sha).status);
  EXPECT_EQ(statuses, (std::vector<long>{503, 503, 200}));
  EXPECT_EQ(sim_->RouteCount("file").value_or(0), 3u);

  auto journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0]["status"], 503);
  EXPECT_EQ(journal[2]["status"], 200);
}

TEST_F(DepotrySimTest, ResetClearsJournalCountersAndSwitches) {
  ASSERT_TRUE(
      sim_->AddFault({{"path", "/api/system/service_id"}, {"status", 500}, {"count", "always"}}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("GET", "/api/system/service_id").status, 500);
  EXPECT_EQ(sim_->RouteCount("service_id").value_or(0), 3u);

  ASSERT_TRUE(sim_->Reset());
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(sim_->RouteCount("service_id").value_or(99), 0u);
  EXPECT_EQ(Call("GET", "/api/system/service_id").status, 200);
}

TEST_F(DepotrySimTest, EveryCallButTheAuthorizedCheckNeedsTheToken) {
  const std::string sha = Put("libs/a/b.bin", "hello");
  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> calls = {
      {"GET", "/api/system/service_id", ""},
      {"POST", "/api/ferrant/register", "{}"},
      {"GET", "/api/storage/libs/a/b.bin", ""},
      {"GET", "/api/binary/services/file/" + sha, ""},
      {"POST", "/api/binary/services/parts/" + sha, R"({"parts":[{"start":0,"end":1}]})"},
      {"PUT", "/libs/other.bin", "x"},
  };
  const std::vector<HeaderList> refused = {
      {},
      {{"Authorization", "Bearer wrong"}},
      {{"Authorization", "bearer sim-token"}},
      {{"Authorization", "Basic c2ltOnNpbS10b2tlbg=="}},
  };
  for (const auto& c : calls) {
    for (const auto& headers : refused) {
      auto reply = Call(c.method, c.target, c.body, headers);
      EXPECT_EQ(reply.status, 401) << c.method << " " << c.target << " with "
                                   << (headers.empty() ? "no header" : headers[0].second);
    }
    EXPECT_LT(Call(c.method, c.target, c.body).status, 300) << c.method << " " << c.target;
  }
  // Refused uploads stored nothing.
  auto index = sim_->Index();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 2u);

  // A new token takes effect at once; the old one is refused.
  const HeaderList old_token = sim_->AuthHeaders();
  ASSERT_TRUE(sim_->Configure({{"token", "second"}}));
  EXPECT_EQ(Call("GET", "/api/system/service_id", "", old_token).status, 401);
  EXPECT_EQ(Call("GET", "/api/system/service_id").status, 200);
}

TEST_F(DepotrySimTest, ServiceIdRegistrationAndAuthorizedCheck) {
  auto id = Call("GET", "/api/system/service_id");
  EXPECT_EQ(id.status, 200);
  EXPECT_EQ(id.body, "tvdep@sim-node");

  auto reg =
      Call("POST", "/api/ferrant/register", R"({"internalBaseUrl":"http://127.0.0.1:8048"})");
  EXPECT_EQ(reg.status, 200);
  EXPECT_EQ(reg.body,
            R"({"externalUrl":"","defaultProxy":{"host":"","port":0,"username":"","password":""},)"
            R"("serviceId":"tvdep@sim-node"})");

  const std::string reply =
      R"({"externalUrl":"https://x","defaultProxy":{"host":"proxy","port":3128,"username":"u","password":"p"},"serviceId":"s"})";
  ASSERT_TRUE(
      sim_->Configure({{"service_id", "tvdep@other"},
                       {"register_reply", nlohmann::ordered_json::parse(reply)},
                       {"refusals", {{"Bearer bad", {{"status", 403}, {"body", "nope"}}}}}}));
  EXPECT_EQ(Call("GET", "/api/system/service_id").body, "tvdep@other");
  // The reply goes out as given, keys in their order.
  EXPECT_EQ(Call("POST", "/api/ferrant/register", "{}").body, reply);

  struct Case {
    HeaderList headers;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer anyone"}}, 200, ""},
      {{{"Authorization", "Bearer bad"}}, 403, "nope"},
      {{}, 401, "authentication required"},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", "/api/ferrant/authorized", "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(sim_->RouteCount("authorized").value_or(0), cases.size());

  // A wrong service id once: status 200 with the switch's body, then the real one.
  ASSERT_TRUE(
      sim_->AddFault({{"path", "/api/system/service_id"}, {"status", 200}, {"body", "junk"}}));
  EXPECT_EQ(Call("GET", "/api/system/service_id").body, "junk");
  EXPECT_EQ(Call("GET", "/api/system/service_id").body, "tvdep@other");
}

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

TEST_F(DepotrySimTest, DropAfterBytesCutsTheReplyOrTheUpload) {
  const std::string content = Pattern(100000, 3);
  const std::string sha = Put("libs/big.bin", content);
  ASSERT_TRUE(sim_->Reset());
  ASSERT_TRUE(
      sim_->AddFault({{"path", "/api/binary/services/file/*"}, {"drop_after_bytes", 1000}}));

  const std::string get = "GET /api/binary/services/file/" + sha +
                          " HTTP/1.1\r\nHost: sim\r\nAuthorization: " + sim_->Bearer() + "\r\n\r\n";
  auto raw = SendRaw(sim_->port(), get);
  ASSERT_TRUE(raw) << raw.error().message();
  RawReply cut = ParseRaw(*raw);
  EXPECT_EQ(cut.status, 200);
  EXPECT_NE(cut.head.find("Content-Length: 100000"), std::string::npos) << cut.head;
  EXPECT_TRUE(cut.body == content.substr(0, 1000)) << cut.body.size() << " body bytes";
  auto whole = Call("GET", "/api/binary/services/file/" + sha);  // the switch is used up
  EXPECT_TRUE(whole.body == content);

  ASSERT_TRUE(
      sim_->AddFault({{"method", "PUT"}, {"path", "/libs/cut.bin"}, {"drop_after_bytes", 5000}}));
  auto put = Fetch({.method = "PUT",
                    .url = sim_->Url("/libs/cut.bin"),
                    .headers = sim_->AuthHeaders(),
                    .body = Pattern(200000, 4)});
  EXPECT_FALSE(put && put->status == 201);
  auto index = sim_->Index();
  ASSERT_TRUE(index);
  EXPECT_FALSE(index->contains("libs/cut.bin"));
  for (const auto& e : std::filesystem::directory_iterator(sim_->process().data_dir())) {
    EXPECT_EQ(e.path().filename().string().rfind(".upload-", 0), std::string::npos) << e.path();
  }

  auto journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0]["cut"], true);
  EXPECT_EQ(journal[1]["cut"], false);
  EXPECT_EQ(journal[2]["cut"], true);
  EXPECT_EQ(journal[2]["body_length"], 5000);
  EXPECT_EQ(journal[2]["status"], 0);
}

TEST_F(DepotrySimTest, PartsRangesAreCheckedAndClamped) {
  const std::string content = Pattern(100, 9);
  const std::string sha = Put("libs/small.bin", content);
  struct Case {
    std::string body;
    long status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"parts":[{"start":10,"end":20},{"start":0,"end":5}]})", 200,
       content.substr(10, 10) + content.substr(0, 5)},
      {R"({"parts":[{"start":90,"end":1000}]})", 200, content.substr(90)},
      {R"({"parts":[{"start":500,"end":600}]})", 200, ""},
      {R"({"parts":[{"start":5,"end":5}]})", 200, ""},
      {R"({"parts":[]})", 200, ""},
      {R"({"parts":[{"start":-1,"end":5}]})", 400, ""},
      {R"({"parts":[{"start":0,"end":-5}]})", 400, ""},
      {R"({"parts":[{"start":5,"end":2}]})", 400, ""},
      {R"({"parts":[{"start":"0","end":2}]})", 400, ""},
      {R"({"parts":[{"start":0.5,"end":2}]})", 400, ""},
      {R"({"parts":[{"start":0}]})", 400, ""},
      {R"({"parts":{"start":0,"end":1}})", 400, ""},
      {R"({"ranges":[]})", 400, ""},
      {"not json", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/binary/services/parts/" + sha, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status == 200) {
      EXPECT_TRUE(r.body == c.expected) << c.body;
    }
  }
  const std::string one = R"({"parts":[{"start":0,"end":1}]})";
  EXPECT_EQ(Call("POST", "/api/binary/services/parts/" + std::string(64, '0'), one).status, 404);
  EXPECT_EQ(Call("POST", "/api/binary/services/parts/abc", one).status, 400);
  EXPECT_EQ(Call("GET", "/api/binary/services/file/" + sha + "/x").status, 400);
  EXPECT_EQ(Call("GET", "/api/storage/libs/none.bin").status, 404);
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

TEST_F(DepotrySimTest, ManyConcurrentClientsGetWholeBlobs) {
  const std::string content = Pattern(256 * 1024, 11);
  const std::string sha = Put("libs/shared.bin", content);
  ASSERT_TRUE(sim_->Reset());
  const int kThreads = 16, kEach = 8;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = Fetch(
            {.url = sim_->Url("/api/binary/services/file/" + sha), .headers = sim_->AuthHeaders()});
        if (r && r->status == 200 && r->body == content) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(sim_->RouteCount("file").value_or(0), static_cast<uint64_t>(kThreads * kEach));
}

TEST_F(DepotrySimTest, ControlCallsRefuseBadInput) {
  const std::vector<std::string> bad_faults = {
      R"({"path":"/x","status":503,"count":0})",
      R"({"path":"/x","status":503,"count":"sometimes"})",
      R"({"path":"/x","status":99})",
      R"({"path":"/x","status":700})",
      R"({"path":"/x","drop_after_bytes":-2})",
      R"({"path":"/x","delay_ms":-1})",
      R"({"path":"x","status":503})",
      R"({"path":"/x"})",
      R"({"path":"/x","status":503,"colour":"red"})",
      R"([1,2])",
  };
  for (const auto& body : bad_faults) {
    EXPECT_EQ(Call("POST", "/_sim/faults", body, HeaderList{}).status, 400) << body;
  }
  const std::vector<std::string> bad_configs = {
      R"({"token":5})",
      R"({"tokens":"x"})",
      R"({"register_reply":"x"})",
      R"({"refusals":{"Bearer x":{"status":99}}})",
      R"({"refusals":{"Bearer x":5}})",
  };
  for (const auto& body : bad_configs) {
    EXPECT_EQ(Call("POST", "/_sim/config", body, HeaderList{}).status, 400) << body;
  }
  // Nothing half-applied: the token is still the first one.
  EXPECT_EQ(Call("GET", "/api/system/service_id").status, 200);

  // A delay alone answers as usual.
  ASSERT_TRUE(sim_->AddFault({{"path", "/api/system/service_id"}, {"delay_ms", 20}}));
  EXPECT_EQ(Call("GET", "/api/system/service_id").body, "tvdep@sim-node");
}

}  // namespace
}  // namespace standins::testing
