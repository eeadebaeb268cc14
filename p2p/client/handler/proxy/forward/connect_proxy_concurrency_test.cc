// Many CONNECTs at once against small caps: handshakes share the CA and the slot counts, tunnels
// end while others start, and the front closes with tunnels still open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/handler/proxy/forward/connect_proxy.h"
#include "p2p/client/handler/proxy/forward/connect_proxy_testutil.h"
#include "platform/http/tls_stream.h"

namespace p2p::client::forward {
namespace {

namespace http = platform::http;

// The answer's head to a CONNECT written on `stream`; the server sends nothing after it until the
// client speaks, so no tunnel byte is taken.
std::string ConnectThrough(http::Stream& stream) {
  std::string_view head = "CONNECT registry.depotry.test:443 HTTP/1.1\r\nHost: x\r\n\r\n";
  if (!stream.Write(std::span(&head, 1))) return "";
  std::string answer;
  char c;
  while (answer.find("\r\n\r\n") == std::string::npos) {
    auto got = stream.Read(std::span(&c, 1));
    if (!got || *got == 0) break;
    answer.push_back(c);
  }
  return answer;
}

std::string ReadAllOf(http::Stream& stream) {
  std::string out;
  char buf[4096];
  while (true) {
    auto got = stream.Read(buf);
    if (!got || *got == 0) return out;
    out.append(buf, *got);
  }
}

TEST(ForwardProxyConcurrencyTest, ConcurrentConnectsAreServedOrRefusedWithinTheCaps) {
  commons::sysconfig::testutil::TempDir dir;
  p2p::client::config::testutil::RecordingBearer bearer;
  auto configService = p2p::client::config::NewService(
      bearer, p2p::client::config::ClientConfigBuilder()
                  .Http(true)
                  .CertificatesFolderPath(dir.path())
                  .DepotryUrl("https://registry.depotry.test/depotry")
                  .SelfHttpAddress("127.0.0.1:8089")
                  .Build());
  application::HttpFrontHandlers handlers;
  handlers.connect = NewConnectHandler(commons::Context::Background(), configService, bearer.logger,
                                       {.max_handshakes = 3, .max_tunnels = 6});
  ASSERT_TRUE(handlers.connect);
  auto server = application::InitAndListenHttpServer(
      commons::Context::Background(), configService, bearer.logger,
      std::make_shared<handler::SystemHttpHandler>(bearer.logger), std::move(handlers),
      {.host = "127.0.0.1", .port = 0, .request_log = [](std::string_view) {}});
  auto [ctx, cancel] =
      commons::WithTimeout(commons::Context::Background(), std::chrono::seconds(30));
  auto port = server->WaitListening(ctx);
  cancel();
  ASSERT_TRUE(port.has_value());
  std::ifstream ca_file(dir.path() + "/tarvos_proxy.crt");
  std::stringstream ca_pem;
  ca_pem << ca_file.rdbuf();
  auto client_ctx = http::NewTlsClientContext(ca_pem.str(), "registry.depotry.test");
  ASSERT_TRUE(client_ctx);

  constexpr int kClients = 12;
  std::atomic<int> served{0}, refused{0}, other{0};
  std::vector<http::StreamPtr> kept(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto socket = testutil::DialFront(*port);
      if (!socket) return (void)++other;
      std::string answer = ConnectThrough(*socket);
      if (answer.rfind("HTTP/1.1 503", 0) == 0) return (void)++refused;
      if (answer != "HTTP/1.1 200 OK\r\n\r\n") return (void)++other;
      auto tls = http::NewTlsStream(std::move(socket), *client_ctx);
      // Every other client keeps its tunnel open for the close below.
      std::string request = "GET /api/v1/peer/ping HTTP/1.1\r\nHost: x\r\n";
      request += i % 2 ? "Connection: close\r\n\r\n" : "\r\n";
      std::string_view view = request;
      if (!tls->Write(std::span(&view, 1))) return (void)++other;
      std::string reply;
      char buf[4096];
      while (reply.find("\r\n\r\nok") == std::string::npos) {
        auto got = tls->Read(buf);
        if (!got || *got == 0) break;
        reply.append(buf, *got);
      }
      if (reply.find("\r\n\r\nok") == std::string::npos) return (void)++other;
      ++served;
      if (i % 2 == 0) kept[i] = std::move(tls);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(served.load() + refused.load(), kClients);
  EXPECT_GE(served.load(), 1);

  // The front's close cuts the tunnels still open.
  application::CloseHttpServer(*server, *bearer.logger, commons::Context::Background());
  for (auto& tls : kept) {
    if (tls) {
      EXPECT_EQ(ReadAllOf(*tls), "");
    }
  }
}

}  // namespace
}  // namespace p2p::client::forward
