// HTTP exchanges over libcurl, driven by the caller's thread: Send returns once the reply's
// status line and headers are in, and the reply body then pulls the rest as it is read. libcurl
// runs only inside Send and the body's Read, so no thread is started and none is left behind.
// While it waits on the network it wakes at least once a second, and at once when the exchange's
// context ends.
//
// Every exchange opens its own connection and closes it with the reply, unless its client keeps
// a ConnectionPool (TransportSettings::connection_pool): then a connection whose exchange ended
// cleanly stays open for the client's next exchange with the same origin. Send follows no
// redirects; SendFollowingRedirects follows them as an HTTP client does. No proxy is ever taken
// from the environment. Each client keeps its own settings (TransportSettings) and passes them
// with every exchange. Thread safety: one exchange is used by one task at a time; separate
// exchanges are independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/http/header/header.h"
#include "commons/io/reader.h"

namespace platform::curl {

// A call failed because no byte moved for the stall period.
inline const commons::ErrorKind kStalled{"stalled", commons::Code::kDeadlineExceeded};

// How much patience a request has with the server.
enum class CallKind {
  // Moves a blob's bytes: no overall time-out, only the stall period.
  kTransfer,
  // A short question (caller check, lookup, registration): the stall period and the client's
  // control deadline.
  kControl,
  // A transfer whose streamed reply stays silent while the server works (its keep-alive ticks
  // carry no bytes): the stall period holds until the reply head is in, not for the body.
  kSilentReply,
};

// An HTTP proxy. The user and password are kept apart from the URL; the password is never
// logged.
struct ProxySettings {
  std::string url;  // "http://host:port"
  std::string username;
  std::string password;
};

// A reply body, streamed: Read returns bytes as they arrive (0 at the end); Close (or destruction)
// aborts an unfinished transfer and lets go of what the exchange held, leaving no thread behind.
class ResponseBody : public commons::io::Reader {
 public:
  virtual void Close() = 0;
};

struct Response {
  int status = 0;
  // The status line after the protocol, as the server sent it: "204 No Content".
  std::string status_text;
  commons::http::header::Header headers;
  std::unique_ptr<ResponseBody> body;  // never null in a returned reply
};

class ConnectionPool;

// Where requests go and how long they may take.
struct TransportSettings {
  bool verify_certificate = true;
  std::string proxy_url;       // empty: no proxy (and none from the environment)
  std::string proxy_username;  // basic authentication against the proxy when not empty
  std::string proxy_password;
  // Fails an exchange that moves no byte either way for this long (kStalled).
  std::chrono::seconds stall_period{60};
  // Until the connection stands, a TLS handshake included.
  std::chrono::milliseconds connect_timeout{60'000};
  // Added to connect_timeout for https URLs (libcurl has one limit for connecting and the
  // handshake).
  std::chrono::milliseconds tls_handshake_timeout{0};
  // Zero: none. Otherwise how long the reply head may take once the request was sent whole.
  std::chrono::milliseconds head_timeout{0};
  // Null: every exchange has a connection of its own ("Connection: close"). Otherwise the idle
  // connections kept for reuse among the exchanges of the clients that share the pool.
  std::shared_ptr<ConnectionPool> connection_pool;
};

// Idle connections of one client, by origin. A connection goes back only when its exchange
// ended cleanly (the reply read to its end, no error); a reply body closed early closes its
// connection. libcurl checks a kept connection before it reuses one and drops those idle for
// about two minutes. Safe from any thread; the exchanges that use a pool keep it alive.
class ConnectionPool {
 public:
  virtual ~ConnectionPool() = default;
  // Connections idle now, all origins together.
  virtual size_t Idle() const = 0;
};

// At most `max_idle_per_origin` idle connections per origin (at least 1).
std::shared_ptr<ConnectionPool> NewConnectionPool(size_t max_idle_per_origin);

// What a request looks like on the wire. The headers go out as given, apart from those the
// transport owns: Host, Content-Length, Transfer-Encoding and Connection.
struct Exchange {
  std::string method;
  std::string url;
  commons::http::header::Header headers;
  commons::io::ReaderPtr body;
  std::optional<int64_t> content_length;
  // Ends the exchange, reply body included, when it ends.
  commons::Context ctx = commons::Context::Background();
  CallKind kind = CallKind::kTransfer;
  // When the whole exchange must be over (control calls).
  std::optional<commons::Clock::time_point> deadline;
};

// The parts of an http or https URL that name a server.
struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = 0;        // the scheme's default when the URL has none
  std::string Key() const;
};

// Parses an absolute http or https URL.
commons::Result<Origin> ParseOrigin(const std::string& url);
// Resolves a Location value against the URL it answered.
commons::Result<std::string> ResolveReference(const std::string& base, const std::string& ref);

// "Get", "Put", ... as transport errors name the operation.
std::string OperationName(std::string_view method);

// The transport's proxy: the URL without credentials, and the user and password given apart or,
// when those are empty, taken from the URL. The error never shows the password.
commons::Status ApplyProxy(const ProxySettings& proxy, TransportSettings* settings);

// Sends the exchange; `hold` (a slot of a per-host limit, say) is kept until the reply body is
// closed.
commons::Result<Response> Send(const TransportSettings& settings, std::shared_ptr<void> hold,
                               Exchange exchange);

// Taken before each hop of a request and kept until that hop's reply body is closed; fails the
// request with its error.
using HoldFunc = std::function<commons::Result<std::shared_ptr<void>>(const Origin& origin)>;

// Sends the exchange and follows 301, 302, 303, 307 and 308 replies with a Location, at most 10
// hops: 301 to 303 turn a method other than GET and HEAD into a body-less GET; a 307 or 308 of a
// request that had a body is handed back (the body is spent). Authorization, Www-Authenticate,
// Cookie, Cookie2 and Proxy-Authorization go only to the first origin; Referer names the previous
// URL unless the caller set one (and is dropped from https to http). `hold` may be empty.
commons::Result<Response> SendFollowingRedirects(const TransportSettings& settings,
                                                 Exchange exchange, const HoldFunc& hold);

}  // namespace platform::curl
