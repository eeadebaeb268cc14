// The outbound clients against depotry-sim as a real process: what reaches Depotry on the wire,
// proxies, the per-host limit and streamed bodies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/io/reader.h"
#include "commons/utils/osutil/fd.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/httpclient/httpclient.h"
#include "ferrant/httpclient/httpclient_impl.h"
#include "ferrant/httpclient/httpclient_testutil.h"
#include "standins/testing/depotry_sim.h"

namespace ferrant::httpclient {
namespace {

const commons::Context kBg = commons::Context::Background();

using blob::testing::RandomBytes;
using standins::testing::DepotrySim;
using standins::testing::JournalHeader;

std::string ReadAll(ResponseBody& body, size_t chunk = 65536) {
  auto all = commons::io::ReadAll(body, {.chunk = chunk});
  EXPECT_TRUE(all) << all.error().message();
  return all.value_or("");
}

// Sets environment variables for one test and puts the old values back.
class EnvScope {
 public:
  void Set(const std::string& name, const std::string& value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

bool WaitForCounter(const DepotrySim& sim, const std::string& key, int64_t value) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = sim.Counters();
    if (c && (*c)[key].get<int64_t>() == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class HttpClientProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = DepotrySim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    ResetClientsForTest();
  }
  void TearDown() override { ResetClientsForTest(); }

  std::map<std::string, std::string> Auth() const { return {{"authorization", sim_->Bearer()}}; }

  std::unique_ptr<DepotrySim> sim_;
};

TEST_F(HttpClientProcessTest, EveryRequestHasTheAgentAndAConnectionOfItsOwn) {
  InitInternalClient(false, 50);
  auto headers = Auth();
  for (int i = 0; i < 3; ++i) {
    auto reply = InternalClient().DoRequest(kBg, CallKind::kTransfer, "GET",
                                            sim_->Url("/api/system/service_id"), nullptr,
                                            std::nullopt, &headers, 0);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(ReadAll(*reply->body), "tvdep@sim-node");
  }
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal) << journal.error().message();
  ASSERT_EQ(journal->size(), 3u);
  std::set<int> ports;
  for (const auto& entry : *journal) {
    EXPECT_EQ(JournalHeader(entry, "User-Agent"), "tarvos-ferrant/1.0");
    ports.insert(entry["client_port"].get<int>());
  }
  EXPECT_EQ(ports.size(), 3u);
}

TEST_F(HttpClientProcessTest, ServerErrorIsAReplyAfterOneRequest) {
  InitInternalClient(false, 50);
  ASSERT_TRUE(sim_->AddFault({{"method", "GET"},
                              {"path", "/api/system/service_id"},
                              {"status", 500},
                              {"body", "boom"},
                              {"count", "always"}}));
  auto headers = Auth();
  auto reply = InternalClient().DoRequest(kBg, CallKind::kTransfer, "GET",
                                          sim_->Url("/api/system/service_id"), nullptr,
                                          std::nullopt, &headers, 0);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(ReadAll(*reply->body), "boom");
  auto count = sim_->RouteCount("service_id");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);
}

TEST_F(HttpClientProcessTest, ProxyVariablesOfTheEnvironmentAreIgnored) {
  testing::LoopbackPort dead(testing::LoopbackPort::Mode::kRefusing);
  std::string proxy = "http://127.0.0.1:" + std::to_string(dead.port());
  EnvScope env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.Set(name, proxy);
  }
  InitInternalClient(false, 50);
  auto headers = Auth();
  auto reply = InternalClient().DoRequest(kBg, CallKind::kTransfer, "GET",
                                          sim_->Url("/api/system/service_id"), nullptr,
                                          std::nullopt, &headers, 0);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 1u);
  EXPECT_FALSE((*journal)[0]["absolute_form"].get<bool>());
}

TEST_F(HttpClientProcessTest, ExternalClientGoesThroughItsProxyWithBasicAuth) {
  // The target is a dead port that no_proxy names: only the proxy can answer.
  testing::LoopbackPort dead(testing::LoopbackPort::Mode::kRefusing);
  EnvScope env;
  env.Set("no_proxy", "*");
  env.Set("NO_PROXY", "*");
  std::string target = "http://127.0.0.1:" + std::to_string(dead.port()) + "/api/system/service_id";
  std::string sim_address = "127.0.0.1:" + std::to_string(sim_->port());

  struct Case {
    ProxySettings proxy;
    std::optional<std::string> authorization;
  };
  std::vector<Case> cases = {
      {{"http://u:p@" + sim_address, "", ""}, "Basic dTpw"},
      {{"http://" + sim_address, "u", "p"}, "Basic dTpw"},
      {{"http://" + sim_address, "u", ""}, std::nullopt},
  };
  InitExternalClient(true, true, cases[0].proxy);
  auto headers = Auth();
  for (size_t i = 0; i < cases.size(); ++i) {
    std::unique_ptr<HttpClient> own;
    HttpClient* client = nullptr;
    if (i == 0) {
      auto external = ExternalClient();
      ASSERT_TRUE(external) << external.error().message();
      client = *external;
    } else {
      own = NewHttpClient(ClientOptions{.verify_certificate = true,
                                        .max_connections_per_host = 0,
                                        .proxy = cases[i].proxy,
                                        .sleep = {}});
      client = own.get();
    }
    ASSERT_TRUE(sim_->Reset());
    auto reply = client->DoRequest(kBg, CallKind::kTransfer, "GET", target, nullptr, std::nullopt,
                                   &headers, 0);
    ASSERT_TRUE(reply) << i << ": " << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(ReadAll(*reply->body), "tvdep@sim-node");
    auto journal = sim_->Journal();
    ASSERT_TRUE(journal);
    ASSERT_EQ(journal->size(), 1u);
    const auto& entry = (*journal)[0];
    EXPECT_TRUE(entry["absolute_form"].get<bool>()) << i;
    EXPECT_EQ(entry["target"].get<std::string>(), target);
    EXPECT_EQ(JournalHeader(entry, "Proxy-Authorization"), cases[i].authorization) << i;
    EXPECT_EQ(JournalHeader(entry, "User-Agent"), "tarvos-ferrant/1.0");
  }
}

TEST_F(HttpClientProcessTest, PerHostLimitHoldsAndTheSecondInitChangesNothing) {
  InitInternalClient(false, 2);
  InitInternalClient(false, 0);
  ASSERT_TRUE(sim_->AddFault({{"method", "GET"},
                              {"path", "/api/system/service_id"},
                              {"status", 200},
                              {"body", "slow"},
                              {"count", 5},
                              {"delay_ms", 300}}));
  auto headers = Auth();
  std::vector<int> statuses(5, 0);
  std::vector<std::string> bodies(5);
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      auto reply = InternalClient().DoRequest(kBg, CallKind::kTransfer, "GET",
                                              sim_->Url("/api/system/service_id"), nullptr,
                                              std::nullopt, &headers, 0);
      if (!reply) return;
      statuses[i] = reply->status;
      bodies[i] = ReadAll(*reply->body);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, std::vector<int>(5, 200));
  EXPECT_EQ(bodies, std::vector<std::string>(5, "slow"));
  auto counters = sim_->Counters();
  ASSERT_TRUE(counters);
  EXPECT_LE((*counters)["max_open_connections"].get<int>(), 2) << counters->dump();
  EXPECT_GE((*counters)["max_open_connections"].get<int>(), 1);
}

TEST_F(HttpClientProcessTest, WithoutALimitRepliesHeldOpenDoNotWait) {
  std::string blob = RandomBytes(32 << 20, 7);
  auto sha = sim_->PutBlob("libs/a/big.bin", blob);
  ASSERT_TRUE(sha) << sha.error().message();
  ASSERT_TRUE(sim_->Reset());
  auto client = NewHttpClient(ClientOptions{});
  auto headers = Auth();
  // Five unread replies, each larger than the socket buffers can take, stay open at once: a
  // limit would block the third.
  std::vector<Response> open;
  for (int i = 0; i < 5; ++i) {
    auto reply = client->DoRequest(kBg, CallKind::kTransfer, "GET",
                                   sim_->Url("/api/binary/services/file/" + *sha), nullptr,
                                   std::nullopt, &headers, 0);
    ASSERT_TRUE(reply) << reply.error().message();
    open.push_back(std::move(*reply));
  }
  EXPECT_TRUE(WaitForCounter(*sim_, "open_connections", 5));
  for (auto& reply : open) EXPECT_EQ(ReadAll(*reply.body), blob);
}

TEST_F(HttpClientProcessTest, LargeBodiesStreamBothWays) {
  std::string blob = RandomBytes(24 << 20, 11);
  auto client = NewHttpClient(ClientOptions{});
  auto headers = Auth();
  headers["content-type"] = "application/octet-stream";

  // Up: once with the length stated, once chunked.
  auto up = client->DoRequest(kBg, CallKind::kTransfer, "PUT", sim_->Url("/libs/a/stated.bin"),
                              std::make_unique<commons::io::StringReader>(blob),
                              static_cast<int64_t>(blob.size()), &headers, 0);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->status, 201);
  up->body->Close();
  up = client->DoRequest(kBg, CallKind::kTransfer, "PUT", sim_->Url("/libs/a/chunked.bin"),
                         std::make_unique<commons::io::StringReader>(blob), std::nullopt, &headers,
                         0);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->status, 201);
  up->body->Close();
  auto index = sim_->Index();
  ASSERT_TRUE(index);
  std::string sha = (*index)["libs/a/stated.bin"].get<std::string>();
  EXPECT_EQ((*index)["libs/a/chunked.bin"].get<std::string>(), sha);
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 2u);
  EXPECT_EQ(JournalHeader((*journal)[0], "Content-Length"), std::to_string(blob.size()));
  EXPECT_EQ(JournalHeader((*journal)[1], "Transfer-Encoding"), "chunked");

  // Down, read in small chunks as it arrives.
  auto down = client->DoRequest(kBg, CallKind::kTransfer, "GET",
                                sim_->Url("/api/binary/services/file/" + sha), nullptr,
                                std::nullopt, &headers, 0);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(down->status, 200);
  EXPECT_EQ(down->headers.Get("Content-Length"), std::to_string(blob.size()));
  std::string got = ReadAll(*down->body, 4000);
  EXPECT_EQ(got.size(), blob.size());
  EXPECT_TRUE(got == blob);
}

TEST_F(HttpClientProcessTest, ClosingEarlyAbortsTheDownload) {
  std::string blob = RandomBytes(32 << 20, 5);
  auto sha = sim_->PutBlob("libs/a/huge.bin", blob);
  ASSERT_TRUE(sha) << sha.error().message();
  ASSERT_TRUE(sim_->Reset());
  InitInternalClient(false, 1);
  auto headers = Auth();
  auto reply = InternalClient().DoRequest(kBg, CallKind::kTransfer, "GET",
                                          sim_->Url("/api/binary/services/file/" + *sha), nullptr,
                                          std::nullopt, &headers, 0);
  ASSERT_TRUE(reply) << reply.error().message();
  char buf[1000];
  auto n = reply->body->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), blob.substr(0, *n));
  reply->body->Close();
  EXPECT_TRUE(WaitForCounter(*sim_, "open_connections", 0));

  // The slot came back with the close: with a limit of 1 the next request goes through.
  auto next = InternalClient().DoRequest(kBg, CallKind::kTransfer, "GET",
                                         sim_->Url("/api/system/service_id"), nullptr, std::nullopt,
                                         &headers, 0);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->status, 200);
}

}  // namespace
}  // namespace ferrant::httpclient
