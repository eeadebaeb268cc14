// The front under many clients at once: keep-alive connections that park between requests and
// wake on the poller, replies written from other threads, and a close while requests run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "p2p/client/application/http_server.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "platform/http/testing/client.h"

namespace p2p::client::application {
namespace {

using platform::http::testing::RawConn;

TEST(HttpFrontConcurrencyTest, ParkedConnectionsWakeWhileOthersStreamAndCloseCutsThemAll) {
  p2p::client::config::testutil::RecordingBearer bearer;
  auto configService = p2p::client::config::NewService(
      bearer, p2p::client::config::ClientConfigBuilder().Http(true).Build());
  HttpFrontHandlers handlers;
  handlers.generic_proxy = [](p2p::common::handler::InternalContext& c) {
    auto& w = c.ResponseWriter();
    // The reply comes from another thread while the handler waits for it.
    std::thread sink([&w, name = c.Param("filename")] {
      (void)w.WriteHeader(200);
      for (int i = 0; i < 4; ++i) (void)w.WriteChunk(name);
    });
    sink.join();
  };
  auto server = InitAndListenHttpServer(
      commons::Context::Background(), configService, bearer.logger,
      std::make_shared<handler::SystemHttpHandler>(bearer.logger), std::move(handlers),
      {.host = "127.0.0.1", .port = 0, .request_log = [](std::string_view) {}});
  auto [ctx, cancel] = commons::WithTimeout(commons::Context::Background(), std::chrono::seconds(30));
  auto port = server->WaitListening(ctx);
  cancel();
  ASSERT_TRUE(port.has_value());

  constexpr int kClients = 8;
  constexpr int kRounds = 20;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto conn = RawConn::Dial(*port);
      if (!conn) return;
      for (int round = 0; round < kRounds; ++round) {
        std::string path = round % 2 ? "/api/v1/peer/ping" : "/api/v1/peer/download/f" +
                                                              std::to_string(i);
        if (!(*conn)->Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return;
        auto reply = (*conn)->ReadReply();
        if (!reply || reply->status != 200) return;
        answered.fetch_add(1);
        // Idle long enough to be parked before the next request.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kRounds);

  // Idle connections are parked when the close comes; it cuts them and the task ends.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < kClients; ++i) {
    auto conn = RawConn::Dial(*port);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Send("GET /api/v1/peer/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE((*conn)->ReadReply());
    idle.push_back(std::move(*conn));
  }
  CloseHttpServer(*server, *bearer.logger, commons::Context::Background());
  for (auto& conn : idle) {
    auto end = conn->AtEnd();
    EXPECT_TRUE(end && *end);
  }
}

}  // namespace
}  // namespace p2p::client::application
