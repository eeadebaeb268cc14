// The process-wide clients under concurrent builds, requests and proxy re-pointing (also built
// under ThreadSanitizer).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/client/rest/http_client.h"
#include "platform/curl/testing/servers.h"

namespace access_client::rest {
namespace {

using ::platform::curl::testing::LoopbackServer;
using ::platform::curl::testing::Seen;

TEST(HttpClientConcurrencyTest, BuildsRequestsAndProxyChangesFromManyTasks) {
  ResetHttpClientsForTest();
  // It answers origin-form and proxied (absolute-form) requests alike.
  LoopbackServer server([](int fd, const Seen&) {
    LoopbackServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto pointAt = [&](const std::string& user) {
    ProxyConfig config;
    config.Host = "127.0.0.1";
    config.Port = server.port();
    config.User = user;
    SetProxyConfig([config] { return std::make_pair(true, config); });
  };
  pointAt("first");
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (t == 0) pointAt("user" + std::to_string(i));
        auto client = HttpClient()->Proxy((t + i) % 2 == 0).SetInsecure(i % 3 == 0).Build();
        auto sent = client->Get(server.Url("/c"), {});
        if (sent.Err || sent.Response->status != 200) ++failures;
      }
    });
  }
  for (auto& task : tasks) task.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.Requests().size(), 40u);
  ResetHttpClientsForTest();
}

}  // namespace
}  // namespace access_client::rest
