#include "platform/http/stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "commons/base/format.h"

namespace platform::http {
namespace {

commons::Error SocketError(std::string_view what, int err) {
  return commons::Errorf(commons::kinds::kUnavailable, "%s: %s", what, std::strerror(err));
}

class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {
    int one = 1;
    // Replies go out in few large writes; a socket that is no TCP socket ignores this.
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      remote_port_ = ntohs(in->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
      } else {
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      }
      remote_port_ = ntohs(in6->sin6_port);
    }
    remote_ip_ = text;
  }

  ~SocketStream() override { ::close(fd_); }

  commons::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    while (true) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Await(POLLIN);
        continue;
      }
      return commons::Unexpected(SocketError("read", errno));
    }
  }

  bool WaitReadable(Deadline until) override {
    while (true) {
      int timeout = -1;
      if (until) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(
                        *until - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        timeout = static_cast<int>(std::min<int64_t>(left, INT_MAX));
      }
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, timeout);
      if (ready > 0) return true;
      // A failed poll leaves the verdict to the read.
      if (ready < 0 && errno != EINTR) return true;
    }
  }

  commons::Status Write(std::span<const std::string_view> pieces) override {
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (auto piece : pieces) {
      if (!piece.empty()) iov.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    size_t next = 0;
    while (next < iov.size()) {
      msghdr m{};
      m.msg_iov = &iov[next];
      m.msg_iovlen = std::min<size_t>(iov.size() - next, IOV_MAX);
      ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          Await(POLLOUT);
          continue;
        }
        return commons::Unexpected(SocketError("write", errno));
      }
      auto sent = static_cast<size_t>(n);
      while (next < iov.size() && sent >= iov[next].iov_len) sent -= iov[next++].iov_len;
      if (next < iov.size()) {
        iov[next].iov_base = static_cast<char*>(iov[next].iov_base) + sent;
        iov[next].iov_len -= sent;
      }
    }
    return {};
  }

  int PollFd() const override { return fd_; }
  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }
  void Abort() override { ::shutdown(fd_, SHUT_RDWR); }
  std::string RemoteIp() const override { return remote_ip_; }
  uint16_t RemotePort() const override { return remote_port_; }

 private:
  // For a non-blocking descriptor: waits until it is ready (or fails, which the retry reports).
  void Await(short events) {
    pollfd p{fd_, events, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }

  const int fd_;
  std::string remote_ip_;
  uint16_t remote_port_ = 0;
};

}  // namespace

StreamPtr NewSocketStream(int fd) { return std::make_unique<SocketStream>(fd); }

}  // namespace platform::http
