// For tests of calls that must not wait forever: a peer that takes connections and never
// answers, and a client with short limits of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "ferrant/httpclient/httpclient_impl.h"

namespace ferrant::httpclient::testing {

// A port on 127.0.0.1 held for the life of the object. Connections to a refusing port fail at
// once; a silent port takes them (the kernel completes them) but nobody accepts them, so a request
// is sent into it and never read or answered.
class LoopbackPort {
 public:
  enum class Mode { kRefusing, kSilent };

  explicit LoopbackPort(Mode mode) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (mode == Mode::kSilent && listen(fd_, 64) != 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot take a port on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackPort() { close(fd_); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  uint16_t port() const { return port_; }
  std::string Url(std::string_view target = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A client whose control calls end after `controlDeadline` and whose calls stall after
// `stallPeriod`.
inline std::unique_ptr<HttpClient> ImpatientClient(
    std::chrono::milliseconds controlDeadline,
    std::chrono::seconds stallPeriod = kDefaultStallPeriod) {
  ClientOptions options;
  options.control_deadline = controlDeadline;
  options.stall_period = stallPeriod;
  return NewHttpClient(std::move(options));
}

}  // namespace ferrant::httpclient::testing
