// One connection's bytes as the HTTP server reads and writes them: a TCP socket, a TLS session, a
// tunnel. Server::ServeConnection takes any of them; the server's own listener makes socket
// streams.
//
// Read (commons::io::Reader's contract) blocks until at least one byte is there and returns 0 at
// the end of the stream.
//
// Thread safety: the server uses a stream from one thread at a time, except Abort, which may come
// from any thread while another one reads or writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "commons/io/reader.h"

namespace platform::http {

class Stream : public commons::io::Reader {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Waits until a Read would not block (bytes, the end or an error are there); false when
  // `until` passed first. Without a deadline it waits as long as it takes.
  virtual bool WaitReadable(Deadline until) = 0;
  // Writes every piece, in order, or fails; blocks while the peer does not read.
  virtual commons::Status Write(std::span<const std::string_view> pieces) = 0;
  // Ends the sending side; reading goes on.
  virtual void CloseWrite() = 0;
  // Makes reads and writes, blocked or later, return at once (an end or an error).
  virtual void Abort() = 0;
  // Readiness registration, so that a server can wait for many idle streams on one thread
  // instead of one thread each: the descriptor whose readability means this stream may have
  // bytes (-1: none; such a stream is waited for with WaitReadable), and whether bytes are
  // already held inside the stream, so that a Read would not block although the descriptor
  // shows nothing. Reader's thread.
  virtual int PollFd() const { return -1; }
  virtual bool Buffered() const { return false; }
  // The peer's address ("127.0.0.1", "::1"), empty when unknown, and its port.
  virtual std::string RemoteIp() const = 0;
  virtual uint16_t RemotePort() const = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

// A connected socket as a stream. Takes the descriptor, which closes with the stream; a
// non-blocking descriptor is waited on as needed. IPv4 peers mapped into IPv6 read as IPv4.
StreamPtr NewSocketStream(int fd);

}  // namespace platform::http
