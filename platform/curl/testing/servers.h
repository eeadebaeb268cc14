// Servers for tests of HTTP clients, where the wire itself is the point: a loopback HTTP/1.1
// server that hands each connection to a scripted handler, and an HTTPS server with a
// self-signed certificate that no client trusts.
//
// Thread safety: each server runs its own accept thread; Requests may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace platform::curl::testing {

// One request as the server read it.
struct Seen {
  std::string head;
  std::string body;
};

// A loopback HTTP/1.1 server on its own thread. It serves one connection at a time: it reads the
// request head and a Content-Length body, hands them to the handler, which writes the reply, and
// closes the connection.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd, const Seen& request)>;

  // A raw server hands each connection to the handler without reading anything.
  explicit LoopbackServer(Handler handler, bool raw = false);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  std::vector<Seen> Requests();

  static void Write(int fd, std::string_view bytes);

 private:
  void Loop();
  static Seen ReadRequest(int fd);

  Handler handler_;
  bool raw_ = false;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A loopback HTTPS server with a fresh self-signed certificate for 127.0.0.1, which no client
// trusts. It answers every request with 200 "secure".
class TlsServer {
 public:
  TlsServer();
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string Url(const std::string& target) const {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + target;
  }
  int handshakes() const { return handshakes_; }

 private:
  void Serve(int fd);

  ssl_ctx_st* ctx_ = nullptr;
  std::atomic<int> handshakes_{0};
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace platform::curl::testing
