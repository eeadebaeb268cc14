// An HTTP/1.1 server: one listener, one thread per connection, keep-alive, one handler.
//
//   auto server = NewServer({.host = "127.0.0.1", .port = 8048}, AsHandler(router));
//   if (auto s = server->Start(); !s) { ...fatal: the port is taken... }
//   auto ended = server->Serve();   // blocks; always an error: kServerClosed after Shutdown
//
// Every connection runs on a thread of its own, so a request that takes minutes holds up no
// other; at most max_connections run at once, and beyond that new connections wait in the
// listener's queue. Requests on one connection are answered one after another (no pipelining).
// Reads from a client are limited in time: each wait for its next byte by idle_timeout (before,
// between and within requests), a request's head as a whole by head_timeout; a connection that
// exceeds either is closed without a reply. A body has no overall limit. A request's
// body reaches the handler as a stream (Request::Body) read straight off the socket in bounded
// pieces, with no size limit; chunked bodies are accepted; "Expect: 100-continue" is answered at
// once. Body bytes the handler leaves unread are skipped when they are few, otherwise the
// connection closes after the reply. A handler that throws is logged; the client gets 500 when
// nothing of the reply was sent yet, otherwise the reply is cut off.
//
// A connection accepted elsewhere (a shared port, a TLS front, a tunnel) is handed in with
// ServeConnection and served by the same per-connection code: its own thread, the cap (it waits
// for a slot as a connection in the listener's queue does), the time-outs, keep-alive and
// shutdown. A server that is never started serves only connections handed in.
//
// A handler may take its connection over (ResponseWriter::TakeOver), with the bytes read past
// the request head: from then on the stream is the handler's and holds no slot.
//
// Lifetime: Start, then Serve on one thread; Shutdown from any thread stops accepting, closes idle
// connections, ends the requests' contexts and lets running requests finish; Close cuts them. The destructor shuts
// down, cuts every connection still open and waits for their threads: handlers must return once
// their context ends or their connection fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "platform/http/router.h"
#include "platform/http/stream.h"
#include "platform/http/tls_stream.h"

namespace platform::http {

// What Serve returns after Shutdown.
inline const commons::ErrorKind kServerClosed{"http server closed", commons::Code::kCancelled};

struct ServerOptions {
  // The address to bind: a literal address or a host name ("localhost"); empty binds every
  // interface.
  std::string host = "127.0.0.1";
  // 0 picks a free port (see Server::port).
  uint16_t port = 0;
  // Handler failures and connection trouble; null logs nothing.
  commons::log::LoggerPtr logger = nullptr;
  // Print one line per request on standard output (RequestLog).
  bool log_requests = false;
  // Requests' contexts descend from it.
  commons::Context base_context = commons::Context::Background();
  // Largest request line plus headers; a larger request gets 431.
  size_t max_header_bytes = 1 << 20;
  // Unread body bytes skipped after a reply to keep the connection; beyond that, it closes.
  size_t max_drain_bytes = 256 * 1024;
  // Connections served at once; zero: no cap. At the cap the server stops accepting (new
  // connections wait in the listener's queue); while one waits there, the kept-alive connection
  // that has waited longest for its next request, if any, is closed to free a slot.
  size_t max_connections = 256;
  // How long a read waits for the client's next byte: for a new connection's first request,
  // between requests and inside a body. Zero waits forever.
  commons::Duration idle_timeout = std::chrono::seconds(60);
  // How long a request's line and headers may take from their first byte (a head trickled a byte
  // at a time is never idle). Zero: no limit.
  commons::Duration head_timeout = std::chrono::seconds(30);
  // A server context: the listener's connections speak TLS (the handshake counts as waiting for
  // the first request). Null: plain. Connections handed in are served as they are given.
  TlsContextPtr tls = nullptr;
};

class Server {
 public:
  virtual ~Server() = default;

  // Binds and listens. A taken address, or one that cannot be bound, is an error (naming it).
  virtual commons::Status Start() = 0;
  // The port listened on, once started (the chosen one for port 0).
  virtual uint16_t port() const = 0;
  // "host:port" listened on, once started.
  virtual std::string Addr() const = 0;
  // Accepts connections until the listener fails (that error) or Shutdown (kServerClosed).
  virtual commons::Status Serve() = 0;
  // Stops accepting and winds down; returns at once and may be called from any thread, any
  // number of times.
  virtual void Shutdown() = 0;
  // Shutdown, and every open connection cut at once, idle or not: running requests are not
  // awaited (their contexts end and their reads and writes fail). Connections a handler took over
  // are no longer the server's. Returns at once; any thread, any number of times.
  virtual void Close() = 0;
  // Serves one connection accepted elsewhere, on a thread of its own; returns at once.
  // `already_read`: bytes the caller took off the stream, which the server reads before the
  // stream's own. After Shutdown the stream is closed unserved. Any thread.
  virtual void ServeConnection(StreamPtr stream, std::string already_read = {}) = 0;
};

using ServerPtr = std::unique_ptr<Server>;

ServerPtr NewServer(ServerOptions options, Handler handler);

}  // namespace platform::http
