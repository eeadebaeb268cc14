// What the forward proxy's tests share: a plain connection to the front, as a stream that TLS can
// run over once the CONNECT is answered.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "platform/http/stream.h"

namespace p2p::client::forward::testutil {

// A TCP connection to 127.0.0.1 at `port`; null when it cannot be made.
inline platform::http::StreamPtr DialFront(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return platform::http::NewSocketStream(fd);
}

}  // namespace p2p::client::forward::testutil
